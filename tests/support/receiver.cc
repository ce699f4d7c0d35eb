/*
 * Runs a small HTTP or HTTPS server on a loopback port so that tests can see what a client sends
 * and choose what it gets back. Each worker thread accepts a connection, reads one request,
 * records it, asks the installed answer function for a response and closes the connection.
 * Recorded requests, the answer function and the stop flag are shared under one mutex, and a
 * condition variable wakes tests waiting for a number of requests.
 */
#include "tests/support/receiver.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <iostream>

namespace korvane::testsupport {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// A null `tls` means plain HTTP. The context is borrowed, so it must outlive the receiver.
// `stopping` is read and written under `mu_`.
struct Receiver::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  net::ssl::context* tls = nullptr;
  bool stopping = false;
};

Receiver::Receiver(net::ssl::context* tls, int threads) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Binding to port 0 lets the kernel pick a free port, so the number is known only after bind.
  // The threads start last because they use the listening acceptor at once.
  port_ = impl_->acceptor.local_endpoint().port();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

Receiver::~Receiver() {
  {
    std::lock_guard lock(mu_);
    impl_->stopping = true;
  }
  boost::system::error_code ignored;
  // Wakes the threads blocked in accept: one connection each.
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    net::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
              ignored);
  }
  for (std::thread& t : threads_) t.join();
}

std::string Receiver::URL(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

void Receiver::Answer(std::function<Response(const Received&)> answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

std::vector<Received> Receiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// `n` counts from construction, not from this call: after 2 requests, WaitFor(3) waits for one
// more. False means the limit passed first.
bool Receiver::WaitFor(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return got_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

namespace {

template <typename Stream>
bool readRequest(Stream& stream, Received& out) {
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  http::read(stream, buffer, req, ec);
  if (ec) return false;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lowercased, so look up "content-type"; when a header repeats, the last value
    // stays.
    out.headers[name] = std::string(field.value());
  }
  out.body = req.body();
  out.at = std::chrono::steady_clock::now();
  return true;
}

template <typename Stream>
void writeResponse(Stream& stream, const Response& r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.body() = r.body;
  res.keep_alive(false);
  // Sets Content-Length from the body, so it must follow the body assignment.
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(stream, res, ec);
}

}  // namespace

void Receiver::serve() {
  for (;;) {
    tcp::socket socket(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(socket, ec);
    {
      std::lock_guard lock(mu_);
      // Checked before `ec`, so a failed accept also ends the thread during shutdown.
      if (impl_->stopping) return;
    }
    if (ec) continue;
    Received got;
    std::optional<net::ssl::stream<tcp::socket&>> tls;
    bool read = false;
    if (impl_->tls) {
      tls.emplace(socket, *impl_->tls);
      tls->handshake(net::ssl::stream_base::server, ec);
      if (ec) continue;  // e.g. a client that refused the certificate
      read = readRequest(*tls, got);
    } else {
      read = readRequest(socket, got);
    }
    if (!read) continue;
    Response r;
    {
      std::lock_guard lock(mu_);
      // Recorded before the response goes out, so a client that has its answer can already be
      // found in Requests(). `answer_` runs under `mu_`, one request at a time.
      requests_.push_back(got);
      if (answer_) r = answer_(got);
    }
    got_.notify_all();
    // Sleeps without the lock, so a delayed answer holds up neither waiting tests nor other
    // workers.
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    if (tls) {
      writeResponse(*tls, r);
      tls->shutdown(ec);
    } else {
      writeResponse(socket, r);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

bool MakeTestCertificates(const std::string& dir) {
  const std::string d = "'" + dir + "'";
  const std::string script =
      "set -e; cd " + d +
      "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=korvane-test-ca 2>/dev/null; "
      "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr "
      "-subj /CN=localhost 2>/dev/null; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf; "
      "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem "
      "-days 2 -extfile ext.cnf 2>/dev/null";
  const int rc = std::system(script.c_str());
  // `rc` is the raw wait status, so an exit status of 1 prints as 256.
  if (rc != 0) std::cerr << "openssl failed: " << rc << "\n";
  return rc == 0;
}

}  // namespace korvane::testsupport
