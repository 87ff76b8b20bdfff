// The two handshakes of an intercepted connection: towards the client with a
// host certificate of our own root (sorting the failures users meet every day:
// an untrusted root or a pinned certificate, and a client that gave up), and
// towards the destination as an ordinary verifying client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/tls_alpn.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::crypto {
class CertificateManager;
}  // namespace vantrel::crypto

namespace vantrel::protocols::tls {

// A client that has not finished its handshake by then is given up: browsers
// finish in well under a second, and a silent one must not hold the connection.
inline constexpr std::chrono::milliseconds kClientHandshakeTimeLimit{10'000};
// The same for a destination that accepts the connection but never answers.
inline constexpr std::chrono::milliseconds kUpstreamHandshakeTimeLimit{10'000};

struct AcceptedClient {
  utils::BoxedStream stream;
  net::AlpnProtocol alpn = net::AlpnProtocol::None;
};

// Presents [host certificate, root] for `host` (the cache key drops the port
// and case) and offers only http/1.1 until an HTTP/2 engine takes "h2". A
// client that refuses the certificate ends with CertificateRejected; one that
// closes or resets during the handshake with TlsHandshakeFailed "Client
// aborted handshake during MITM TLS setup: ..."; any other failure with
// TlsHandshakeFailed "Client TLS handshake failed: ...". A host that makes no
// certificate (control bytes, a path, "root_ca") fails before any handshake.
boost::asio::awaitable<utils::Result<AcceptedClient>> accept_client_tls(
    utils::BoxedStream client, const crypto::CertificateManager& certificates, std::string host,
    std::string connection_id, std::chrono::milliseconds limit = kClientHandshakeTimeLimit);

struct ConnectedServer {
  utils::BoxedStream stream;
  net::AlpnProtocol alpn = net::AlpnProtocol::None;
  std::uint64_t handshake_ms = 0;
};

// The destination's handshake over `tcp`, verified against the system's roots
// (SSL_CERT_FILE / SSL_CERT_DIR honoured), offering what suits the client
// side (none given: h2 and http/1.1). Failures are TlsHandshakeFailed
// "Upstream TLS handshake failed: ..." or "Invalid server name: ...".
boost::asio::awaitable<utils::Result<ConnectedServer>> connect_upstream_tls(
    utils::BoxedStream tcp, std::string server_name, std::optional<net::AlpnProtocol> client_alpn,
    std::string connection_id, std::chrono::milliseconds limit = kUpstreamHandshakeTimeLimit);

}  // namespace vantrel::protocols::tls
