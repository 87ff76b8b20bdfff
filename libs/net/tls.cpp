#include "net/tls.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::net {

namespace ssl = boost::asio::ssl;
using utils::ProxyError;
using utils::Result;

class RootStore {
 public:
  explicit RootStore(std::shared_ptr<ssl::context> context) : context_(std::move(context)) {}
  const std::shared_ptr<ssl::context>& context() const noexcept { return context_; }

 private:
  std::shared_ptr<ssl::context> context_;  // a verifying client context over these roots
};

namespace {

const std::shared_ptr<spdlog::logger>& tls_log() {
  static const auto log = utils::log::logger("vantrel_net::tls");
  return log;
}

ProxyError server_config_failed(std::string_view why) {
  return ProxyError::tls_handshake_failed(fmt::format("Failed to build server config: {}", why));
}

// A verifying client context on the program's policy; its store is filled by
// the caller.
std::shared_ptr<ssl::context> verifying_client_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  (void)utils::apply_tls_policy(ctx->native_handle());
  SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// The bundle's certificates one by one, so one bad entry costs only itself.
void add_bundle(X509_STORE* store, const std::string& file) {
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (bio == nullptr) {
    const int err = errno;
    ERR_clear_error();
    VANTREL_LOG_WARN(tls_log(), "Failed to load native certificates: {}: {}", file, utils::errno_text(err));
    return;
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) {
    VANTREL_LOG_WARN(tls_log(), "Failed to load native certificates: {}: {}", file, utils::last_openssl_error());
    return;
  }
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, info->x509) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // The same root twice in a bundle is no fault.
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        VANTREL_LOG_WARN(tls_log(), "Failed to add certificate to root store: {}", utils::last_openssl_error());
      }
      ERR_clear_error();
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

// What decides whether the native roots must be read again.
struct NativeRootsKey {
  std::string file;
  std::string dir;
  std::int64_t mtime_ns = 0;
  std::int64_t size = -1;
  friend bool operator==(const NativeRootsKey&, const NativeRootsKey&) = default;
};

NativeRootsKey native_roots_key() {
  NativeRootsKey key;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  key.file = file != nullptr ? file : X509_get_default_cert_file();
  key.dir = dir != nullptr ? dir : X509_get_default_cert_dir();
  struct stat st{};
  if (::stat(key.file.c_str(), &st) == 0) {
    key.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    key.size = st.st_size;
  }
  return key;
}

std::shared_ptr<const RootStore> load_native_roots(const NativeRootsKey& key) {
  auto ctx = verifying_client_context();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  add_bundle(store, key.file);
  // The hashed folder is read lazily, one lookup per issuer name.
  if (!key.dir.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, key.dir.c_str(), X509_FILETYPE_PEM) != 1) {
      VANTREL_LOG_WARN(tls_log(), "Failed to load native certificates: {}: {}", key.dir, utils::last_openssl_error());
    }
  }
  return std::make_shared<const RootStore>(std::move(ctx));
}

// DNS-name characters only, labels of 1 to 63, at most 253 in all; a
// trailing dot is allowed.
bool is_dns_name(std::string_view name) noexcept {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return label != 0;
}

std::uint64_t whole_millis(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

bool peer_left_handshake(const ProxyError& error) noexcept {
  switch (error.cause()) {
    case utils::ErrorCause::end_of_stream:
    case utils::ErrorCause::reset:
    case utils::ErrorCause::missing_close_notify:
    case utils::ErrorCause::broken_pipe:
      return true;
    default:
      return false;
  }
}

ClientTlsOptions ClientTlsOptions::with_native_roots() {
  static std::mutex mu;
  static std::optional<NativeRootsKey> cached_key;
  static std::shared_ptr<const RootStore> cached;
  NativeRootsKey key = native_roots_key();
  std::lock_guard lock(mu);
  if (!cached || cached_key != key) {
    cached = load_native_roots(key);
    cached_key = std::move(key);
  }
  return ClientTlsOptions{cached, {}};
}

ClientTlsOptions ClientTlsOptions::with_roots_pem(std::string_view pem) {
  auto ctx = verifying_client_context();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) != 1) {
      VANTREL_LOG_WARN(tls_log(), "Failed to add certificate to root store: {}", utils::last_openssl_error());
    }
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as "no start line"
  return ClientTlsOptions{std::make_shared<const RootStore>(std::move(ctx)), {}};
}

Result<ServerTlsConfig> build_server_tls_config(ServerTlsOptions options) {
  if (!options.private_key) return utils::fail(ProxyError::tls_handshake_failed("Private key not set"));
  if (options.cert_chain.empty()) return utils::fail(ProxyError::tls_handshake_failed("Certificate chain is empty"));
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return utils::fail(server_config_failed(e.what()));
  }
  SSL_CTX* native = ctx->native_handle();
  if (auto policy = utils::apply_tls_policy(native); !policy) return utils::fail(server_config_failed(policy.error().text()));
  bool leaf = true;
  for (const DerBytes& der : options.cert_chain) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr || p != der.data() + der.size()) {
      X509_free(cert);
      return utils::fail(server_config_failed(cert == nullptr ? utils::last_openssl_error() : "trailing bytes after a certificate"));
    }
    // The leaf is used (a copy is kept); chain certificates are handed over.
    const int ok = leaf ? SSL_CTX_use_certificate(native, cert) : static_cast<int>(SSL_CTX_add0_chain_cert(native, cert));
    if (leaf) X509_free(cert);
    if (ok != 1) {
      if (!leaf) X509_free(cert);
      return utils::fail(server_config_failed(utils::last_openssl_error()));
    }
    leaf = false;
  }
  const TlsPrivateKey& key = *options.private_key;
  const unsigned char* p = key.der.data();
  const long length = static_cast<long>(key.der.size());
  EVP_PKEY* pkey = nullptr;
  switch (key.form) {
    case TlsPrivateKey::Form::Pkcs1: pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length); break;
    case TlsPrivateKey::Form::Sec1: pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length); break;
    case TlsPrivateKey::Form::Pkcs8: {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length);
      if (info != nullptr) pkey = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
      break;
    }
  }
  if (pkey == nullptr) return utils::fail(server_config_failed(utils::last_openssl_error()));
  const int used = SSL_CTX_use_PrivateKey(native, pkey);
  EVP_PKEY_free(pkey);
  if (used != 1 || SSL_CTX_check_private_key(native) != 1) return utils::fail(server_config_failed(utils::last_openssl_error()));
  if (!options.alpn_protocols.empty()) {
    if (auto set = utils::set_server_alpn(native, options.alpn_protocols); !set) {
      return utils::fail(server_config_failed(set.error().text()));
    }
  }
  return ServerTlsConfig(std::move(ctx));
}

ClientTlsConfig build_client_tls_config(ClientTlsOptions options) {
  if (!options.root_store) options.root_store = ClientTlsOptions::with_native_roots().root_store;
  return ClientTlsConfig{options.root_store->context(), std::move(options.alpn_protocols)};
}

boost::asio::awaitable<Result<utils::BoxedStream>> accept_tls_stream(const ServerTlsConfig& config,
                                                                    utils::BoxedStream client,
                                                                    std::chrono::milliseconds limit) {
  VANTREL_LOG_DEBUG(tls_log(), "Accepting TLS connection");
  auto made = utils::TlsServerStream::create(std::move(client), *config);
  if (!made) {
    co_return utils::fail(ProxyError::tls_handshake_failed("Client TLS handshake failed: " + made.error().text())
                              .caused_by(made.error()));
  }
  std::unique_ptr<utils::TlsServerStream> tls = std::move(*made);
  tls->expires_after(limit);
  auto done = co_await tls->handshake();
  if (!done) {
    tls->close();
    const std::string& t = done.error().text();
    const std::string tl = utils::ascii_lowercase(t);
    if (peer_left_handshake(done.error())) {
      VANTREL_LOG_WARN(tls_log(), "Client closed TLS handshake early: {}", t);
    } else if (tl.find("unknown ca") != std::string::npos || tl.find("certificate unknown") != std::string::npos) {
      VANTREL_LOG_WARN(tls_log(), "TLS accept failed because the client did not trust the MITM certificate: {}", t);
    } else {
      VANTREL_LOG_ERROR(tls_log(), "TLS accept failed: {}", t);
    }
    co_return utils::fail(ProxyError::tls_handshake_failed("Client TLS handshake failed: " + t).caused_by(done.error()));
  }
  tls->expires_never();
  VANTREL_LOG_DEBUG(tls_log(), "TLS connection accepted successfully");
  co_return utils::BoxedStream(std::move(tls));
}

boost::asio::awaitable<Result<ConnectedTls>> connect_tls_stream(const ClientTlsConfig& config, std::string server_name,
                                                               utils::BoxedStream tcp,
                                                               std::chrono::milliseconds limit) {
  VANTREL_LOG_DEBUG(tls_log(), "Starting TLS handshake with {}", server_name);
  const auto start = std::chrono::steady_clock::now();
  boost::system::error_code not_ip;
  (void)boost::asio::ip::make_address(server_name, not_ip);
  if (not_ip && !is_dns_name(server_name)) {
    co_return utils::fail(ProxyError::tls_handshake_failed("Invalid server name: invalid dns name"));
  }
  utils::TlsClientOptions options;
  options.server_name = server_name;
  options.alpn = config.alpn_protocols;
  auto made = utils::TlsClientStream::create(std::move(tcp), *config.context, options);
  if (!made) {
    co_return utils::fail(ProxyError::tls_handshake_failed("Invalid server name: " + made.error().text()));
  }
  std::unique_ptr<utils::TlsClientStream> tls = std::move(*made);
  tls->expires_after(limit);
  auto done = co_await tls->handshake();
  if (!done) {
    tls->close();
    const std::string& t = done.error().text();
    if (peer_left_handshake(done.error())) {
      VANTREL_LOG_WARN(tls_log(), "Upstream closed TLS handshake early | server_name={} error={}", server_name, t);
    } else {
      VANTREL_LOG_ERROR(tls_log(), "TLS handshake failed | server_name={} error={}", server_name, t);
    }
    co_return utils::fail(
        ProxyError::tls_handshake_failed("Upstream TLS handshake failed: " + t).caused_by(done.error()));
  }
  tls->expires_never();
  VANTREL_LOG_DEBUG(tls_log(), "TLS handshake completed successfully");
  co_return ConnectedTls{utils::BoxedStream(std::move(tls)), whole_millis(std::chrono::steady_clock::now() - start)};
}

std::optional<std::string> tls_version_label(const utils::EngineStream& stream) {
  const utils::TlsDetails* details = stream.tls_details();
  if (details == nullptr || !details->version) return std::nullopt;
  if (*details->version == "TLSv1.3") return std::string("TLSv1_3");
  if (*details->version == "TLSv1.2") return std::string("TLSv1_2");
  std::string label = *details->version;
  for (char& c : label) {
    if (c == '.') c = '_';
  }
  return label;
}

std::optional<std::string> tls_cipher_suite_label(const utils::EngineStream& stream) {
  const utils::TlsDetails* details = stream.tls_details();
  if (details == nullptr || !details->cipher) return std::nullopt;
  const std::string& name = *details->cipher;
  // TLS 1.3 suites carry no key exchange in their names; they are told apart
  // from the 1.2 ones by the version tag.
  if (details->version == std::optional<std::string>("TLSv1.3") && name.starts_with("TLS_")) {
    return "TLS13_" + name.substr(4);
  }
  return name;
}

}  // namespace vantrel::net
