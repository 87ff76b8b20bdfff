#include "utils/tls_context.hpp"

#include <cstring>

#include <boost/asio/buffer.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "utils/io_error.hpp"

namespace vantrel::utils {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

std::string last_openssl_error() {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return "unknown TLS library error";
  const char* reason = ERR_reason_error_string(err);
  return reason != nullptr ? reason : fmt::format("TLS library error {}", err);
}

namespace {

void free_alpn(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// The server's ALPN list (wire form) lives in the context's own data slot, so
// it goes away with the last SSL that uses the context.
int alpn_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_alpn);
  return index;
}

int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  const auto* wire = static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), alpn_index()));
  if (wire == nullptr || wire->empty()) return SSL_TLSEXT_ERR_NOACK;
  const auto* ours = reinterpret_cast<const unsigned char*>(wire->data());
  // Our order decides; the client's offer only has to contain the protocol.
  for (std::size_t i = 0; i < wire->size(); i += 1 + ours[i]) {
    const unsigned int len = ours[i];
    for (unsigned int j = 0; j < inlen; j += 1 + in[j]) {
      const unsigned int theirs = in[j];
      if (theirs > inlen - j - 1) break;  // malformed tail
      if (theirs == len && std::memcmp(in + j + 1, ours + i + 1, len) == 0) {
        *out = ours + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

Result<void> set_server_alpn(SSL_CTX* ctx, std::span<const std::string> alpn) {
  auto wire = std::make_unique<std::string>();
  for (const std::string& p : alpn) {
    if (p.empty() || p.size() > 255) return fail(ProxyError::tls_handshake_failed("ALPN protocol names must be 1 to 255 bytes"));
    wire->push_back(static_cast<char>(p.size()));
    *wire += p;
  }
  const int index = alpn_index();
  if (index < 0 || SSL_CTX_set_ex_data(ctx, index, wire.get()) != 1) {
    return fail(ProxyError::tls_handshake_failed(last_openssl_error()));
  }
  wire.release();  // owned by the context now
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return {};
}

Result<void> apply_tls_policy(SSL_CTX* ctx) {
  if (ctx == nullptr) return fail(ProxyError::internal("no TLS context"));
  // Forward-secret AEAD suites only, strongest first, on both sides.
  static constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
  static constexpr const char* kTls12Suites =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
  static constexpr const char* kGroups = "X25519:P-256:P-384";
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return fail(ProxyError::tls_handshake_failed(last_openssl_error()));
  }
  return {};
}

Result<ssl::context> make_server_tls_context(std::string_view cert_chain_pem, std::string_view key_pem,
                                             std::span<const std::string> alpn) {
  try {
    ssl::context ctx(ssl::context::tls_server);
    if (auto policy = apply_tls_policy(ctx.native_handle()); !policy) return fail(std::move(policy).error());
    error_code ec;
    ctx.use_certificate_chain(asio::buffer(cert_chain_pem.data(), cert_chain_pem.size()), ec);
    if (ec) return fail(ProxyError::tls_handshake_failed("invalid certificate chain: " + io_error_text(ec)));
    ctx.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
    if (ec) return fail(ProxyError::tls_handshake_failed("invalid private key: " + io_error_text(ec)));
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      ERR_clear_error();
      return fail(ProxyError::tls_handshake_failed("the private key does not belong to the certificate"));
    }
    if (!alpn.empty()) {
      if (auto set = set_server_alpn(ctx.native_handle(), alpn); !set) return fail(std::move(set).error());
    }
    return ctx;
  } catch (const std::exception& e) {  // SSL_CTX_new failed
    return fail(ProxyError::tls_handshake_failed(e.what()));
  }
}

Result<ssl::context> make_client_tls_context(bool verify, std::string_view ca_pem) {
  try {
    ssl::context ctx(ssl::context::tls_client);
    if (auto policy = apply_tls_policy(ctx.native_handle()); !policy) return fail(std::move(policy).error());
    error_code ec;
    if (!verify) {
      ctx.set_verify_mode(ssl::verify_none, ec);
      return ctx;
    }
    ctx.set_verify_mode(ssl::verify_peer, ec);
    if (ca_pem.empty()) {
      ctx.set_default_verify_paths(ec);
      if (ec) return fail(ProxyError::tls_handshake_failed("cannot load the system's trusted roots: " + io_error_text(ec)));
    } else {
      ctx.add_certificate_authority(asio::buffer(ca_pem.data(), ca_pem.size()), ec);
      if (ec) return fail(ProxyError::tls_handshake_failed("invalid CA certificate: " + io_error_text(ec)));
    }
    return ctx;
  } catch (const std::exception& e) {
    return fail(ProxyError::tls_handshake_failed(e.what()));
  }
}

}  // namespace vantrel::utils
