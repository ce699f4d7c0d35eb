#pragma once

// Listening-address parsing and binding for the HTTP server; used only inside this folder.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <vector>

#include "internal/model/error.h"

namespace korvane::api {

// An error's text in the usual lower-case form ("address already in use").
[[nodiscard]] std::string lowerMessage(const boost::system::error_code& ec);

// Parses "host:port" or ":port" (all interfaces, IPv6 and IPv4) into the endpoints to try in
// order; a host name is resolved here, blocking. Errors: "listen tcp <addr>: address <addr>:
// missing port in address", "listen tcp <addr>: unknown port <port>", "listen tcp <addr>:
// lookup <host>: <cause>".
[[nodiscard]] model::Result<std::vector<boost::asio::ip::tcp::endpoint>> resolveListen(
    const std::string& addr);

// Opens, binds and listens on the first of `endpoints` that works; on failure closes
// `acceptor` and fails with the step and its error, e.g.
// "listen tcp :8080: bind: address already in use".
[[nodiscard]] model::Status openAcceptor(
    boost::asio::ip::tcp::acceptor& acceptor, const std::string& addr,
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

}  // namespace korvane::api
