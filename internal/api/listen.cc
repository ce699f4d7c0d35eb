#include "internal/api/listen.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <cstdint>

namespace korvane::api {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

std::string lowerMessage(const error_code& ec) {
  std::string text = ec.message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

model::Result<std::vector<tcp::endpoint>> resolveListen(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return model::Fail(
        fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
  }
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  unsigned port = 0;
  bool port_ok = !port_text.empty() && port_text.size() <= 5 &&
                 std::all_of(port_text.begin(), port_text.end(), ::isdigit);
  if (port_ok) port = static_cast<unsigned>(std::stoul(port_text));
  if (!port_ok || port > 65535) {
    return model::Fail(fmt::format("listen tcp {}: unknown port {}", addr, port_text));
  }
  const auto p = static_cast<std::uint16_t>(port);
  if (host.empty())
    return std::vector<tcp::endpoint>{{net::ip::address_v6::any(), p},
                                      {net::ip::address_v4::any(), p}};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{{ip, p}};
  // A host name: resolve it (blocking, once, before serving).
  net::io_context ctx;
  tcp::resolver resolver(ctx);
  tcp::resolver::results_type results = resolver.resolve(host, port_text, ec);
  if (ec || results.empty()) {
    return model::Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host,
                                   ec ? lowerMessage(ec) : "no such host"));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

model::Status openAcceptor(tcp::acceptor& acceptor, const std::string& addr,
                           const std::vector<tcp::endpoint>& endpoints) {
  std::string failure;
  for (const tcp::endpoint& endpoint : endpoints) {
    error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      if (failure.empty()) failure = "socket: " + lowerMessage(ec);
      continue;  // e.g. no IPv6 on this host: try the next endpoint
    }
    if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(net::ip::v6_only(false), ec);  // dual-stack on "[::]"
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
      failure = "bind: " + lowerMessage(ec);
      if (ec == net::error::address_in_use || ec == net::error::access_denied) break;
      continue;
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      failure = "listen: " + lowerMessage(ec);
      continue;
    }
    return {};
  }
  error_code ignored;
  acceptor.close(ignored);
  return model::Fail(fmt::format("listen tcp {}: {}", addr, failure));
}

}  // namespace korvane::api
