/*
 * Makes one HTTP or HTTPS delivery attempt as a coroutine and turns each failure it meets into the
 * text of an Answer without a status. Send resolves the host, checks the addresses found, connects
 * to that same list and, for TLS, shakes hands with the host name verified; exchange then writes
 * the request and reads a bounded answer on either kind of stream. One time budget covers all of
 * these steps. NewTLSContext makes the context that https targets need, which the caller must keep
 * alive while Send runs.
 */
#include "internal/notify/client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

#include "internal/model/json.h"
#include "internal/urlpolicy/policy.h"

namespace korvane::notify {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// Makes each awaited operation return its error code in a tuple instead of throwing, so failures
// can be worded step by step.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

urlpolicy::Address addressOf(const net::ip::address& a) {
  urlpolicy::Address out{};
  if (a.is_v6()) {
    const auto bytes = a.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.begin());
  } else {
    // An IPv4 address takes its mapped form, ::ffff:a.b.c.d, so the policy judges one 16-byte
    // layout for both families.
    const auto bytes = net::ip::make_address_v6(net::ip::v4_mapped, a.to_v4()).to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.begin());
  }
  return out;
}

// The URL policy's words for a resolved address that is not globally reachable.
std::optional<std::string> refusedAddress(const std::string& host,
                                          const tcp::resolver::results_type& found) {
  // One non-public address is enough to refuse the host, even beside public ones, because
  // connecting may try any entry of the list.
  for (const auto& entry : found) {
    const urlpolicy::Address a = addressOf(entry.endpoint().address());
    const std::optional<std::string_view> kind = urlpolicy::NonPublicKind(a);
    if (!kind) continue;
    const std::string text = urlpolicy::AddressText(a);
    const char* article = (*kind)[0] == 'u' ? "an" : "a";
    const std::string quoted = model::json::Quote(host);
    // A host written as an address "is" of that kind; a name "resolves to" it, and the message
    // then adds the address.
    if (text == host) return fmt::format("url host {} is {} {} address", quoted, article, *kind);
    return fmt::format("url host {} resolves to {} {} address ({})", quoted, article, *kind, text);
  }
  return std::nullopt;
}

http::request<http::string_body> requestOf(const Post& post) {
  http::request<http::string_body> req{http::verb::post, post.target.target, 11};
  // The Host header leaves out the scheme's default port and puts an IPv6 address in brackets:
  // host ::1 with port 8080 gives "[::1]:8080".
  const bool default_port = post.target.port == (post.target.tls ? "443" : "80");
  const std::string host = post.target.host.find(':') != std::string::npos
                               ? "[" + post.target.host + "]"
                               : post.target.host;
  req.set(http::field::host, default_port ? host : host + ":" + post.target.port);
  req.set(http::field::user_agent, "korvane-notify");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::connection, "close");
  // Applied after the fields above, and set() replaces, so a caller's header of the same name
  // wins.
  for (const auto& [name, value] : post.headers) req.set(name, value);
  req.body() = post.body;
  // Derives Content-Length from the body, so the body must be in place first.
  req.prepare_payload();
  return req;
}

// Writes the request and reads the answer on a connected stream.
template <typename Stream>
net::awaitable<Answer> exchange(Stream& stream, const Post& post) {
  http::request<http::string_body> req = requestOf(post);
  auto [wec, written] = co_await http::async_write(stream, req, kNoThrow);
  if (wec) co_return Answer{.text = "sending: " + wec.message()};
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the reading below stops at kMaxAnswer
  auto [hec, header] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  if (hec) co_return Answer{.text = "reading the answer: " + hec.message()};
  std::string body(kMaxAnswer, '\0');
  std::size_t got = 0;
  while (!parser.is_done() && got < kMaxAnswer) {
    parser.get().body().data = body.data() + got;
    parser.get().body().size = kMaxAnswer - got;
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    // The parser leaves in `size` the room still unused. After a first read of 1,000 bytes that is
    // 64,536, so `got` becomes 1,000 and the next read goes on from there.
    got = kMaxAnswer - parser.get().body().size;
    // need_buffer only says that the space offered is full. Any other error ends the reading, but
    // the header has arrived, so the status still counts.
    if (rec && rec != http::error::need_buffer) break;  // judged by its status all the same
  }
  body.resize(std::min(got, kShownAnswer));
  co_return Answer{.status = static_cast<int>(parser.get().result_int()), .text = std::move(body)};
}

}  // namespace

// Both arguments are taken by value, so the coroutine's frame owns them across its suspensions.
// The TLS context is only pointed to.
net::awaitable<Answer> Send(Post post, ClientOptions options) {
  auto executor = co_await net::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  tcp::resolver resolver(executor);
  net::steady_timer resolve_timer(executor, options.timeout);
  // The resolver has no time limit of its own, so this timer cancels it. Cancelling the timer in
  // turn calls the handler with an error, and it then does nothing.
  resolve_timer.async_wait([&resolver](boost::system::error_code ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, found] = co_await resolver.async_resolve(post.target.host, post.target.port, kNoThrow);
  resolve_timer.cancel();
  if (rec)
    co_return Answer{.text = fmt::format("resolving {}: {}", post.target.host, rec.message())};
  // The addresses checked here are the ones connected to below. A second lookup could return
  // others that were not checked.
  if (!options.allow_private_hosts) {
    if (std::optional<std::string> refused = refusedAddress(post.target.host, found)) {
      co_return Answer{.text = *refused};
    }
  }
  beast::tcp_stream tcp_stream(executor);
  // An absolute time, shared by connecting, handshake, writing and reading: if resolving took 8 s
  // of 10 s, 2 s are left for the rest. It moves with the stream into the TLS one.
  tcp_stream.expires_at(deadline);
  if (!post.target.tls) {
    auto [cec, ep] = co_await tcp_stream.async_connect(found, kNoThrow);
    if (cec) co_return Answer{.text = "connecting: " + cec.message()};
    Answer answer = co_await exchange(tcp_stream, post);
    // The answer is already in hand, so an error while closing cannot change the outcome.
    beast::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return answer;
  }
  if (options.tls == nullptr) co_return Answer{.text = "no TLS context"};
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *options.tls);
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(found, kNoThrow);
  if (cec) co_return Answer{.text = "connecting: " + cec.message()};
  // The name the certificate must carry, and SNI for servers with several.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), post.target.host.c_str())) {
    co_return Answer{.text = "TLS: cannot set the server name"};
  }
  stream.set_verify_mode(net::ssl::verify_peer);
  // Peer verification alone accepts a trusted certificate issued for any host; this callback ties
  // it to the host in the URL.
  stream.set_verify_callback(net::ssl::host_name_verification(post.target.host));
  auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::client, kNoThrow);
  if (hec) co_return Answer{.text = "TLS handshake: " + hec.message()};
  Answer answer = co_await exchange(stream, post);
  co_return answer;
}

model::Result<std::unique_ptr<net::ssl::context>> NewTLSContext() {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return model::Fail("TLS: cannot load the system's certificates: " + ec.message());
  ctx->set_verify_mode(net::ssl::verify_peer, ec);
  if (ec) return model::Fail("TLS: " + ec.message());
  return ctx;
}

}  // namespace korvane::notify
