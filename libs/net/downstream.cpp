#include "net/downstream.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "net/http_connect.hpp"
#include "net/proxy_io.hpp"
#include "net/socks5_client.hpp"
#include "net/tcp_connect.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/timeout.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using utils::ProxyError;
using utils::Result;
using TcpResult = Result<std::unique_ptr<utils::TcpStream>>;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_net::downstream");
  return logger;
}

// The Mozilla root program's list as Debian ships it (without the roots an
// administrator added locally), read once.
const std::string& public_web_roots_pem() {
  static const std::string pem = [] {
    std::string out;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla", ec)) {
      if (entry.path().extension() == ".crt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      out += text.str();
      if (!out.empty() && out.back() != '\n') out += '\n';
    }
    return out;
  }();
  return pem;
}

// Those roots parsed once into a store that every connector shares (OpenSSL
// counts its references), so a copy of the proxy per connection costs no parse.
X509_STORE* public_web_roots_store() {
  static X509_STORE* const store = []() -> X509_STORE* {
    const std::string& pem = public_web_roots_pem();
    if (pem.empty()) return nullptr;
    X509_STORE* roots = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      added += X509_STORE_add_cert(roots, cert) == 1 ? 1 : 0;
      X509_free(cert);
    }
    ERR_clear_error();  // the read that ends the loop leaves an end-of-data error behind
    BIO_free(bio);
    if (added == 0) {
      X509_STORE_free(roots);
      return nullptr;
    }
    return roots;
  }();
  return store;
}

struct OwnListeners {
  std::mutex mutex;
  std::vector<tcp::endpoint> endpoints;
};
OwnListeners& own_listeners() {
  static OwnListeners registry;
  return registry;
}

bool is_local_alias(const asio::ip::address& a) { return a.is_loopback() || a.is_unspecified(); }

}  // namespace

// ---- building --------------------------------------------------------------

utils::Result<void> validate_proxy_credentials(const ProxyAuth& auth) { return rules::validate_proxy_auth(auth); }

utils::Result<void> DownstreamProxy::validate(const DownstreamConfig& config) {
  if (config.host.empty()) return utils::fail(ProxyError::invalid_config("Downstream proxy host cannot be empty"));
  if (config.port == 0) return utils::fail(ProxyError::invalid_config("Downstream proxy port cannot be 0"));
  const auto& h = config.host;
  if (h == "localhost" || h == "127.0.0.1" || h == "0.0.0.0" || h == "::1") {
    log()->warn("Downstream proxy points to localhost:{}. Ensure this doesn't create a circular chain", config.port);
  }
  if (config.auth) return validate_proxy_credentials(*config.auth);
  return {};
}

DownstreamProxy::DownstreamProxy(DownstreamConfig config) : config_(std::move(config)) {
  if (config_.proxy_type == ProxyType::Https) tls_connector_ = build_proxy_tls_connector(config_.tls_insecure);
}

utils::Result<DownstreamProxy> DownstreamProxy::create(const DownstreamConfig& config) {
  auto valid = validate(config);
  if (!valid) return utils::fail(std::move(valid.error()));
  DownstreamProxy proxy(config);
  log()->info("Downstream proxy initialized: type={}, host={}:{}", rules::proxy_type_name(config.proxy_type),
              config.host, config.port);
  return proxy;
}

DownstreamProxy DownstreamProxy::clone() const { return DownstreamProxy(config_); }

utils::Result<DownstreamPair> build_downstream_proxy(DownstreamConfig config) {
  auto valid = config.validate();
  if (!valid) return utils::fail(std::move(valid.error()));
  auto proxy = DownstreamProxy::create(config);
  if (!proxy) return utils::fail(std::move(proxy.error()));
  return DownstreamPair(std::move(config), std::move(*proxy));
}

std::unique_ptr<asio::ssl::context> build_proxy_tls_connector(bool tls_insecure) {
  X509_STORE* roots = tls_insecure ? nullptr : public_web_roots_store();
  // Without the public roots (the list is missing) the system's stand in.
  auto ctx = utils::make_client_tls_context(!tls_insecure && roots == nullptr);
  if (ctx && roots != nullptr) {
    SSL_CTX_set1_cert_store(ctx->native_handle(), roots);
    SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER, nullptr);
  }
  std::unique_ptr<asio::ssl::context> out;
  if (ctx) {
    out = std::make_unique<asio::ssl::context>(std::move(*ctx));
  } else {
    log()->error("Failed to build the TLS connector for the downstream proxy: {}", ctx.error());
    out = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // OpenSSL's default is to verify nothing; without roots a verifying
    // connector refuses every proxy instead.
    if (!tls_insecure) SSL_CTX_set_verify(out->native_handle(), SSL_VERIFY_PEER, nullptr);
  }
  if (tls_insecure) {
    // Accept any chain; announce exactly these signature schemes.
    SSL_CTX_set_verify(out->native_handle(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set1_sigalgs_list(out->native_handle(), "RSA+SHA256:ECDSA+SHA256:ed25519");
    log()->warn("TLS certificate verification disabled for downstream proxy");
  }
  return out;
}

// ---- addresses ---------------------------------------------------------------

bool check_circular_chain(const DownstreamProxy& proxy, std::string_view host, std::uint16_t port) {
  if (host == proxy.host() && port == proxy.port()) {
    log()->warn("Circular proxy chain detected: target {}:{} is the same as downstream proxy", host, port);
    return true;
  }
  if ((host == "localhost" || host == "127.0.0.1" || host == "::1") && (port == 8080 || port == 8800)) {
    log()->warn("Potential circular proxy chain: target {}:{} points to localhost", host, port);
  }
  return false;
}

utils::Result<tcp::endpoint> proxy_socket_addr(const DownstreamProxy& proxy) {
  const std::string& host = proxy.host();
  boost::system::error_code ec;
  asio::ip::address address;
  if (!detail::may_be_address(host)) {
    ec = asio::error::invalid_argument;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto inner = std::string_view(host).substr(1, host.size() - 2);
    if (inner.find('%') == std::string_view::npos) address = asio::ip::make_address_v6(inner, ec);
    else ec = asio::error::invalid_argument;
  } else {
    address = asio::ip::make_address_v4(host, ec);
  }
  if (ec) {
    return utils::fail(ProxyError::invalid_config("Invalid downstream proxy address: invalid socket address syntax"));
  }
  return tcp::endpoint(address, proxy.port());
}

void register_own_listener(const tcp::endpoint& endpoint) {
  auto& reg = own_listeners();
  std::lock_guard lock(reg.mutex);
  reg.endpoints.push_back(endpoint);
}

void unregister_own_listener(const tcp::endpoint& endpoint) {
  auto& reg = own_listeners();
  std::lock_guard lock(reg.mutex);
  if (auto it = std::find(reg.endpoints.begin(), reg.endpoints.end(), endpoint); it != reg.endpoints.end()) {
    reg.endpoints.erase(it);
  }
}

bool is_own_listener(const tcp::endpoint& remote, const std::optional<asio::ip::address>& local) {
  auto& reg = own_listeners();
  std::lock_guard lock(reg.mutex);
  for (const auto& l : reg.endpoints) {
    if (l.port() != remote.port()) continue;
    const auto& a = remote.address();
    if (l.address() == a) return true;
    if (!l.address().is_unspecified()) continue;
    // A wildcard listener answers on every local address: loopback, or an
    // interface address, which a connection to it also has as its local end.
    if (is_local_alias(a) || (local && *local == a)) return true;
  }
  return false;
}

// ---- tunnels -----------------------------------------------------------------

namespace {

asio::awaitable<Result<void>> exchange(utils::EngineStream& stream, const DownstreamProxy& proxy, std::string_view host,
                                       std::uint16_t port) {
  if (proxy.proxy_type() == ProxyType::Http) co_return co_await send_http_connect(stream, proxy.auth(), host, port);
  co_return co_await socks5_handshake(stream, proxy.auth(), host, port);
}

// The tunnel; a deadline bounds the TCP connect, which no cancellation reaches.
asio::awaitable<TcpResult> connect_until(const DownstreamProxy& proxy, std::string_view host, std::uint16_t port,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (check_circular_chain(proxy, host, port)) co_return utils::fail(ProxyError::circular_proxy_chain());
  auto endpoint = proxy_socket_addr(proxy);
  if (!endpoint) co_return utils::fail(std::move(endpoint.error()));
  if (is_own_listener(*endpoint)) co_return utils::fail(ProxyError::circular_proxy_chain());

  tcp::socket socket(co_await asio::this_coro::executor);
  const auto connected = co_await connect_tcp(socket, *endpoint, deadline);
  if (connected.timed_out) co_return utils::fail(ProxyError::downstream_timeout());
  if (connected.error) {
    co_return utils::fail(
        ProxyError::downstream_proxy_failed("Failed to connect to proxy: " + utils::io_error_text(connected.error)));
  }
  boost::system::error_code local_ec;
  const auto local = socket.local_endpoint(local_ec);
  if (!local_ec && is_own_listener(*endpoint, local.address())) {
    co_return utils::fail(ProxyError::circular_proxy_chain());
  }

  if (proxy.proxy_type() == ProxyType::Https) {
    // The server name comes from the host that proxy_socket_addr accepted: an
    // IPv4 address passes, a bracketed IPv6 address is no server name.
    boost::system::error_code name_ec;
    asio::ip::make_address(proxy.host(), name_ec);
    if (name_ec) co_return utils::fail(ProxyError::tls_handshake_failed("Invalid server name: invalid dns name"));
    auto tls = utils::TlsClientStream::create(std::move(socket), *proxy.tls_connector(),
                                              utils::TlsClientOptions{proxy.host(), {}});
    if (!tls) co_return utils::fail(std::move(tls.error()));
    auto shaken = co_await (*tls)->handshake();
    if (!shaken) {
      const auto& e = shaken.error();
      const std::string reason = e.kind() == ProxyError::Kind::TlsHandshakeFailed ? e.text() : e.to_string();
      co_return utils::fail(ProxyError::tls_handshake_failed("Failed to establish TLS connection to proxy: " + reason));
    }
    // Credentials never go to an Https proxy: its road always ends refused.
    (*tls)->close();
    co_return utils::fail(ProxyError::internal("HTTPS proxy support requires architecture refactoring to return TLS stream"));
  }

  auto stream = std::make_unique<utils::TcpStream>(std::move(socket));
  auto exchanged = co_await exchange(*stream, proxy, host, port);
  if (!exchanged) {
    stream->close();
    co_return utils::fail(std::move(exchanged.error()));
  }
  co_return stream;
}

}  // namespace

asio::awaitable<TcpResult> connect_via_downstream_proxy(const DownstreamProxy& proxy, std::string_view host,
                                                        std::uint16_t port) {
  co_return co_await connect_until(proxy, host, port, std::nullopt);
}

namespace {

ProxyError timed_out(std::uint32_t attempt) {
  auto e = ProxyError::downstream_timeout();
  log()->error("Downstream proxy connection failed (attempt {}): {}", attempt, e);
  return e;
}

asio::awaitable<TcpResult> attempt_loop(const DownstreamProxy& proxy, std::string host, std::uint16_t port,
                                        std::chrono::steady_clock::time_point deadline) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto r = co_await connect_until(proxy, host, port, deadline);
    if (r) {
      log()->info("Successfully connected to downstream proxy on attempt {}", attempt);
      co_return r;
    }
    // A step cut short by the time limit fails with the cancellation; the
    // limit is the cause to report.
    if (std::chrono::steady_clock::now() >= deadline) co_return utils::fail(timed_out(attempt));
    log()->error("Downstream proxy connection failed (attempt {}): {}", attempt, r.error());
    if (attempt >= DownstreamProxy::kMaxAttempts) {
      co_return utils::fail(ProxyError::downstream_proxy_failed(
          fmt::format("Failed after {} attempts: {}", DownstreamProxy::kMaxAttempts, r.error())));
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<TcpResult> DownstreamProxy::connect_with_retry(std::string host, std::uint16_t port,
                                                                std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto bounded = co_await utils::with_timeout(attempt_loop(*this, std::move(host), port, deadline), limit);
  if (!bounded) co_return utils::fail(timed_out(1));
  co_return std::move(*bounded);
}

}  // namespace vantrel::net
