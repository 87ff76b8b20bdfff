#pragma once
// TLS towards a destination the proxy itself sends a request to over https:
// the system's trusted roots, the server name as SNI and the name the
// certificate must match, and the application protocols the client side
// speaks offered by ALPN.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::net {

// What the proxy can speak to the destination: "http/1.1" only, or "h2" first.
enum class UpstreamAlpn : std::uint8_t { Http11, Http2 };

// The handshake over `tcp`, bounded by `limit` (ConnectionTimeout). Failures
// are TlsHandshakeFailed "TLS handshake failed: {}". `context` defaults to the
// process's verifying client context.
boost::asio::awaitable<utils::Result<utils::BoxedStream>> connect_upstream_tls(
    utils::BoxedStream tcp, std::string server_name, UpstreamAlpn alpn, std::chrono::milliseconds limit,
    boost::asio::ssl::context* context = nullptr);

}  // namespace vantrel::net
