// Every TLS connection the proxy runs is set up here: the server side that
// presents a forged host certificate to a client, the client side that checks
// a destination against the system's trusted roots, the two handshakes with
// their log lines and time limits, and the labels of what a handshake agreed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vantrel::net {

using DerBytes = std::vector<std::uint8_t>;

struct TlsPrivateKey {
  enum class Form : std::uint8_t { Pkcs1, Sec1, Pkcs8 };
  Form form = Form::Pkcs8;
  DerBytes der;
};

struct ServerTlsOptions {
  std::optional<TlsPrivateKey> private_key;
  std::vector<DerBytes> cert_chain;           // leaf first
  std::vector<std::string> alpn_protocols;    // wire identifiers, our preference first

  ServerTlsOptions set_certificate_chain(std::vector<DerBytes> chain) && {
    cert_chain = std::move(chain);
    return std::move(*this);
  }
  ServerTlsOptions set_private_key(TlsPrivateKey key) && {
    private_key = std::move(key);
    return std::move(*this);
  }
  ServerTlsOptions set_alpn_protocols(std::vector<std::string> wire) && {
    alpn_protocols = std::move(wire);
    return std::move(*this);
  }
};

// A set of trust anchors, shared by every client configuration built on it.
class RootStore;

struct ClientTlsOptions {
  std::shared_ptr<const RootStore> root_store;
  std::vector<std::string> alpn_protocols;

  // The system's trusted roots as OpenSSL finds them: $SSL_CERT_FILE (else
  // the default bundle) and the hashed folder $SSL_CERT_DIR (else the default
  // one). Read again only when those change; problems are warnings and leave
  // fewer (or no) roots, never an error.
  static ClientTlsOptions with_native_roots();
  // Exactly the certificates in `pem` (for a destination of one's own).
  static ClientTlsOptions with_roots_pem(std::string_view pem);

  ClientTlsOptions set_alpn_protocols(std::vector<std::string> wire) && {
    alpn_protocols = std::move(wire);
    return std::move(*this);
  }
};

using ServerTlsConfig = std::shared_ptr<boost::asio::ssl::context>;

struct ClientTlsConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::vector<std::string> alpn_protocols;
};

// TlsHandshakeFailed "Private key not set", "Certificate chain is empty" or
// "Failed to build server config: {}" (the library's reason). A client that
// offers ALPN but none of `alpn_protocols` is refused with
// no_application_protocol; one that offers none gets none.
utils::Result<ServerTlsConfig> build_server_tls_config(ServerTlsOptions options);
// Verifies the destination's chain against the options' roots and its name
// or address. Never fails.
ClientTlsConfig build_client_tls_config(ClientTlsOptions options);

// The server side of the handshake over `client`, within `limit`. Failures are
// TlsHandshakeFailed "Client TLS handshake failed: {}", keeping the cause.
boost::asio::awaitable<utils::Result<utils::BoxedStream>> accept_tls_stream(const ServerTlsConfig& config,
                                                                           utils::BoxedStream client,
                                                                           std::chrono::milliseconds limit);

struct ConnectedTls {
  utils::BoxedStream stream;
  std::uint64_t handshake_ms = 0;
};

// The client side over `tcp`: a DNS name is sent as SNI and must match the
// certificate; an address literal (no brackets, no port) sends no SNI and
// must be among the certificate's addresses. Failures: TlsHandshakeFailed
// "Invalid server name: {}" (nothing logged) or "Upstream TLS handshake
// failed: {}", keeping the cause; the time limit ends it with a timed_out cause.
boost::asio::awaitable<utils::Result<ConnectedTls>> connect_tls_stream(const ClientTlsConfig& config,
                                                                      std::string server_name,
                                                                      utils::BoxedStream tcp,
                                                                      std::chrono::milliseconds limit);

// "TLSv1_3" or "TLSv1_2"; none before a handshake finished.
std::optional<std::string> tls_version_label(const utils::EngineStream& stream);
// The suite as "TLS13_AES_128_GCM_SHA256" or
// "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"; none before a handshake finished.
std::optional<std::string> tls_cipher_suite_label(const utils::EngineStream& stream);

// Whether a handshake failure means the peer went away (closed or reset the
// connection) rather than refused or failed to agree.
bool peer_left_handshake(const utils::ProxyError& error) noexcept;

}  // namespace vantrel::net
