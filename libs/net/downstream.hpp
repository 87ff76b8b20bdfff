// The downstream proxy: the runtime form of the configured upstream proxy that
// outgoing connections chain through (HTTP CONNECT, SOCKS5, or an HTTPS proxy,
// which is refused), with the tunnel it opens to a target.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/own_listener.hpp"
#include "rules/proxy.hpp"
#include "utils/error.hpp"
#include "utils/host_port.hpp"
#include "utils/stream.hpp"

namespace vantrel::net {

using rules::DownstreamConfig;
using rules::ProxyAuth;
using rules::ProxyType;

class DownstreamProxy {
 public:
  // Exactly one attempt per connection.
  static constexpr std::uint32_t kMaxAttempts = 1;

  // Validates and builds (the TLS connector for an Https proxy).
  static utils::Result<DownstreamProxy> create(const DownstreamConfig& config);
  static utils::Result<void> validate(const DownstreamConfig& config);

  DownstreamProxy(DownstreamProxy&&) noexcept = default;
  DownstreamProxy& operator=(DownstreamProxy&&) noexcept = default;

  // An independent copy: an Https proxy gets a connector of its own.
  DownstreamProxy clone() const;

  const DownstreamConfig& config() const noexcept { return config_; }
  ProxyType proxy_type() const noexcept { return config_.proxy_type; }
  const std::string& host() const noexcept { return config_.host; }
  std::uint16_t port() const noexcept { return config_.port; }
  const std::optional<ProxyAuth>& auth() const noexcept { return config_.auth; }
  bool tls_insecure() const noexcept { return config_.tls_insecure; }
  // Present exactly for Https.
  boost::asio::ssl::context* tls_connector() const noexcept { return tls_connector_.get(); }
  // A verifying connector built before the public web roots were loaded; the
  // tunnel loads them off the I/O thread and uses a connector made after.
  bool tls_roots_pending() const noexcept { return tls_roots_pending_; }

  // The attempt loop of the upstream connect. The whole loop, handshakes
  // included, is bounded by `limit`: past it the result is DownstreamTimeout.
  utils::Awaitable<utils::Result<utils::BoxedStream>> connect_with_retry(utils::HostPort target,
                                                                         std::chrono::milliseconds limit) const;

 private:
  explicit DownstreamProxy(DownstreamConfig config);

  DownstreamConfig config_;
  std::unique_ptr<boost::asio::ssl::context> tls_connector_;
  bool tls_roots_pending_ = false;
};

// The configuration and the proxy built from it, shared read-only by connections.
using DownstreamPair = std::pair<DownstreamConfig, DownstreamProxy>;

utils::Result<DownstreamPair> build_downstream_proxy(DownstreamConfig config);
utils::Result<void> validate_proxy_credentials(const ProxyAuth& auth);

// Verifies against the public web roots, or, when insecure, accepts any chain
// (offering OpenSSL's default signature schemes, so TLS 1.3 proxies with RSA
// keys can sign). Never reads a file: before load_public_web_roots a verifying
// connector has no roots and refuses every proxy.
std::unique_ptr<boost::asio::ssl::context> build_proxy_tls_connector(bool tls_insecure);

// The Mozilla root program's list as the system ships it, read and parsed once
// into the process registry (the system's roots stand in when it is missing).
// It blocks on file reads: the program calls it at start-up, connections reach
// it through the blocking pool.
void load_public_web_roots();
bool public_web_roots_loaded() noexcept;

// True when the target is the downstream proxy itself (same host text and port).
bool check_circular_chain(const DownstreamProxy& proxy, const utils::HostPort& target);

// The proxy's host and port as an IP socket address; no name is resolved.
utils::Result<boost::asio::ip::tcp::endpoint> proxy_socket_addr(const DownstreamProxy& proxy);

// Opens one tunnel to the target through the proxy; the stream is the proxy
// connection with the tunnel open. No time limit of its own.
utils::Awaitable<utils::Result<utils::BoxedStream>> connect_via_downstream_proxy(const DownstreamProxy& proxy,
                                                                                 const utils::HostPort& target);

}  // namespace vantrel::net
