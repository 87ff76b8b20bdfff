#pragma once
// The requests a client sends inside an intercepted CONNECT tunnel, read from
// the decrypted stream (or the plain one, for a client that speaks HTTP
// without TLS there) one after another until the tunnel ends. Each one is
// an exchange of the shared driver, run the tunnel's way (ExchangeOptions::
// intercepted_tunnel): a session under the CONNECT session, the destination
// connection kept from one request to the next while the road stays the
// same, one TLS report per road, and no answer of the proxy's own on a
// failure: the client sees the tunnel close.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/proxy_context.hpp"
#include "core/recorder/hook_records.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/exchange/destination.hpp"
#include "protocols/exchange/options.hpp"
#include "protocols/exchange/tunnel.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {

struct MitmTunnel {
  // The decrypted client stream; closed when the loop returns.
  utils::BoxedStream client;
  // The client side of the handshake, and how long it took.
  core::TlsConnectionInfo client_tls;
  std::uint64_t client_handshake_ms = 0;
  // The ClientHello's server name, or the CONNECT host without one.
  std::string tunnel_host;
  // The port of the tunnel's target: where a request whose Host names no
  // port goes.
  std::uint16_t default_port = 443;
  std::string connect_session_id;
  // TLS towards each new destination connection.
  exchange::SecureDestination secure;
  // How each exchange runs: the tunnel's way, or the HTTPS engine's for a
  // client that opened TLS on the proxy port.
  exchange::ExchangeOptions options = exchange::ExchangeOptions::intercepted_tunnel();
  // How long the loop waits for each request head, the first included, and
  // the longest a request body may pause.
  std::chrono::milliseconds head_limit{kRequestHeadDeadline};
  // The client sent plain HTTP instead of a ClientHello: `client` is the
  // tunnel's own stream, its requests are http ones, and it has no
  // handshake to report.
  bool plain = false;
};

// Where a request inside the tunnel goes: where its own Host says, whatever
// host the tunnel was opened for; a Host without a port goes to the tunnel's.
// `scheme` is "https" for decrypted requests, "http" for plain ones.
exchange::Destination tunnel_destination(const Http1Request& request, const std::string& host_value,
                                         std::uint16_t default_port, std::string_view scheme);

// The facts of `tunnel` that its exchanges share, moved out of it: the
// CONNECT session, the client's handshake, the TLS step towards destinations;
// as an HTTPS tunnel's, with no shared destination connections.
exchange::TunnelFacts take_tunnel_facts(MitmTunnel& tunnel);

// Ok: the records of the sessions the tunnel completed, in order. An error
// ends the tunnel with it (its session, if one was open, completed first);
// nothing of the proxy's own is written to the client then. `exchanged`, when
// given, is set once a request's exchange starts: the first one continues the
// tunnel's session, so without one that session is still the caller's to
// complete.
boost::asio::awaitable<utils::Result<core::CompletedSessions>> handle_mitm_tls_requests(
    core::ProxyContext& context, MitmTunnel tunnel, bool* exchanged = nullptr);

}  // namespace vantrel::protocols::http1
