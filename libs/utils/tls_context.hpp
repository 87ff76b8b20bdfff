// Building the OpenSSL contexts that TLS streams are made from. Every context
// the program makes passes through apply_tls_policy, the one place where the
// protocol versions (and, later, cipher suites and groups) are chosen.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "utils/error.hpp"

namespace vantrel::utils {

// The reason of the oldest error OpenSSL queued on this thread; the queue is
// emptied.
std::string last_openssl_error();

// The program's TLS policy on one context: TLS 1.2 at least, forward-secret
// AEAD suites, X25519 then P-256 and P-384.
Result<void> apply_tls_policy(SSL_CTX* ctx);

// The protocols a server context agrees to, in our order of preference: a
// client offering none of them is refused with no_application_protocol, one
// offering no ALPN gets none.
Result<void> set_server_alpn(SSL_CTX* ctx, std::span<const std::string> alpn);

// A server context for one certificate chain (PEM, leaf first) and its private
// key (PEM). alpn: the protocols agreed to, in our order of preference; a client
// offering none of them is refused with no_application_protocol, a client
// offering no ALPN gets none. Empty: no ALPN at all.
Result<boost::asio::ssl::context> make_server_tls_context(std::string_view cert_chain_pem, std::string_view key_pem,
                                                          std::span<const std::string> alpn = {});

// A client context. With verify, the server's chain must lead to ca_pem's
// certificates (one or more PEM blocks) or, when ca_pem is empty, to the
// system's trusted roots; the name check is made per stream (TlsClientOptions).
Result<boost::asio::ssl::context> make_client_tls_context(bool verify, std::string_view ca_pem = {});

}  // namespace vantrel::utils
