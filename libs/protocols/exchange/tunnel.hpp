#pragma once
// What the request loop inside an intercepted CONNECT tunnel lends its
// exchanges beyond what every loop does: the CONNECT session the requests
// belong to, the facts of the client's TLS handshake for the one TLS report
// per route, the step that secures a new destination connection, and the
// destination connection held from one request to the next.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/hook_records.hpp"
#include "net/upstream_connect.hpp"
#include "rules/proxy.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::exchange {

// A destination connection once TLS runs over it.
struct SecuredDestination {
  utils::BoxedStream stream;
  std::uint64_t handshake_ms = 0;
  core::TlsConnectionInfo server;
};

// The TLS handshake towards the destination over a new connection, with
// `server_name` as the name it must prove and the destination offered
// http/1.1 only. A failure is the handshake's error.
using SecureDestination = std::function<utils::Awaitable<utils::Result<SecuredDestination>>(
    utils::BoxedStream tcp, std::string server_name)>;

// Which road a held connection took: it is reused only by a request that
// takes the same one (the same route, the same proxy, the same scheme).
struct DestinationRoute {
  net::UpstreamRoute route;
  std::optional<rules::DownstreamConfig> proxy;
  std::string scheme;

  friend bool operator==(const DestinationRoute&, const DestinationRoute&) = default;
};

struct HeldDestination {
  utils::BoxedStream stream;
  DestinationRoute road;
};

struct TunnelFacts {
  // The CONNECT session: the parent of every request of the tunnel.
  std::string connect_session_id;
  // The ClientHello's server name, or the CONNECT host without one: the
  // `sni` of the TLS report, nothing else.
  std::string tunnel_host;
  core::TlsConnectionInfo client_tls;
  // The client handshake, as the engine timed it.
  std::uint64_t client_handshake_ms = 0;
  SecureDestination secure;
  // The TLS report went out for the current route.
  bool tls_reported = false;
  // The destination connection kept for the next request.
  std::optional<HeldDestination> held;
};

}  // namespace vantrel::protocols::exchange
