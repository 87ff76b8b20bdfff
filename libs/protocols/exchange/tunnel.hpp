#pragma once
// What the request loop inside an intercepted CONNECT tunnel lends its
// exchanges beyond what every loop does: the CONNECT session the requests
// belong to, the facts of the client's TLS handshake for the one TLS report
// per route, the step that secures a new destination connection, and the
// destination connection held from one request to the next.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/recorder/hook_records.hpp"
#include "net/tls_alpn.hpp"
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
  // What the destination agreed to speak.
  net::AlpnProtocol alpn = net::AlpnProtocol::None;
};

// The TLS handshake towards the destination over a new connection, with
// `server_name` as the name it must prove and the protocols the loop offers
// (http/1.1 alone, or h2 first where the loop can share a connection). A
// failure is the handshake's error.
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

// What SharedDestinations::open leaves an exchange: a stream of its own on
// the road's shared connection, or the task of connecting the road.
struct SharedLease {
  // Reads and writes HTTP/1.1 like any destination connection; null when
  // the road has no shared connection.
  utils::BoxedStream stream;
  // Held while this exchange connects the road: the road's other exchanges
  // wait for its outcome until it is released (on every path).
  std::shared_ptr<void> connecting;
};

// Destination connections that carry many exchanges at once (HTTP/2): the
// exchanges of one road get a stream each on one connection.
class SharedDestinations {
 public:
  virtual ~SharedDestinations() = default;
  // A stream on the road's shared connection when one is open. While another
  // exchange connects the road, waits for its outcome first.
  virtual utils::Awaitable<SharedLease> open(const DestinationRoute& road) = 0;
  // A connection made for `road` that agreed on h2 becomes the road's shared
  // one once its handshake is done, and the exchange gets the first stream on it.
  virtual utils::Awaitable<utils::Result<utils::BoxedStream>> adopt(const DestinationRoute& road,
                                                                    utils::BoxedStream secured) = 0;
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
  // The requests' protocol in their records; `converted` for a request that
  // reached its destination over a connection of another protocol (an
  // HTTP/2 request sent on as HTTP/1.1), empty where none is.
  std::string_view protocol = "HTTPS";
  std::string_view converted;
  // The shared destination connections, where the loop has them.
  SharedDestinations* shared = nullptr;
  // The client spoke plain HTTP inside the tunnel: there is no handshake of
  // its own to report, whatever the destination speaks.
  bool plain = false;
};

}  // namespace vantrel::protocols::exchange
