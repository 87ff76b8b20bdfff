#include "net/downstream.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "net/http_connect.hpp"
#include "net/proxy_io.hpp"
#include "net/socks5_client.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using utils::ProxyError;
using utils::Result;
using StreamResult = Result<utils::BoxedStream>;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_net::downstream");
  return logger;
}

// The public web roots, parsed once into a store that every connector shares
// (OpenSSL counts its references), so a copy of the proxy per connection costs
// no parse.
struct PublicWebRoots {
  std::once_flag once;
  std::atomic<bool> loaded{false};
  X509_STORE* store = nullptr;
  ~PublicWebRoots() {
    if (store != nullptr) X509_STORE_free(store);
  }
};
PublicWebRoots& web_roots() { return utils::process_registry().get<PublicWebRoots>(); }

// The Mozilla root program's list as Debian ships it (without the roots an
// administrator added locally).
X509_STORE* read_public_web_roots() {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla", ec)) {
    if (entry.path().extension() == ".crt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string pem;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    pem += text.str();
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
  }
  X509_STORE* roots = X509_STORE_new();
  if (roots == nullptr) return nullptr;
  int added = 0;
  if (!pem.empty()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      added += X509_STORE_add_cert(roots, cert) == 1 ? 1 : 0;
      X509_free(cert);
    }
    BIO_free(bio);
  }
  // Without that list the system's roots stand in.
  if (added == 0 && X509_STORE_set_default_paths(roots) == 1) added = 1;
  ERR_clear_error();  // the read that ends the loop leaves an end-of-data error behind
  if (added == 0) {
    X509_STORE_free(roots);
    return nullptr;
  }
  return roots;
}

}  // namespace

// ---- building --------------------------------------------------------------

utils::Result<void> validate_proxy_credentials(const ProxyAuth& auth) { return rules::validate_proxy_auth(auth); }

utils::Result<void> DownstreamProxy::validate(const DownstreamConfig& config) {
  if (config.host.empty()) return utils::fail(ProxyError::invalid_config("Downstream proxy host cannot be empty"));
  if (config.port == 0) return utils::fail(ProxyError::invalid_config("Downstream proxy port cannot be 0"));
  const auto& h = config.host;
  if (h == "localhost" || h == "127.0.0.1" || h == "0.0.0.0" || h == "::1") {
    VANTREL_LOG_WARN(log(), "Downstream proxy points to localhost:{}. Ensure this doesn't create a circular chain", config.port);
  }
  if (config.auth) return validate_proxy_credentials(*config.auth);
  return {};
}

DownstreamProxy::DownstreamProxy(DownstreamConfig config) : config_(std::move(config)) {
  if (config_.proxy_type == ProxyType::Https) {
    tls_roots_pending_ = !config_.tls_insecure && !public_web_roots_loaded();
    tls_connector_ = build_proxy_tls_connector(config_.tls_insecure);
  }
}

utils::Result<DownstreamProxy> DownstreamProxy::create(const DownstreamConfig& config) {
  auto valid = validate(config);
  if (!valid) return utils::fail(std::move(valid.error()));
  DownstreamProxy proxy(config);
  VANTREL_LOG_INFO(log(), "Downstream proxy initialized: type={}, host={}:{}", rules::proxy_type_name(config.proxy_type),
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

void load_public_web_roots() {
  auto& roots = web_roots();
  std::call_once(roots.once, [&roots] {
    roots.store = read_public_web_roots();
    roots.loaded.store(true, std::memory_order_release);
  });
}

bool public_web_roots_loaded() noexcept { return web_roots().loaded.load(std::memory_order_acquire); }

namespace {

std::unique_ptr<asio::ssl::context> make_proxy_tls_connector(bool tls_insecure) {
  X509_STORE* roots = tls_insecure || !public_web_roots_loaded() ? nullptr : web_roots().store;
  auto ctx = utils::make_client_tls_context(false);
  std::unique_ptr<asio::ssl::context> out;
  if (ctx) {
    out = std::make_unique<asio::ssl::context>(std::move(*ctx));
  } else {
    VANTREL_LOG_ERROR(log(), "Failed to build the TLS connector for the downstream proxy: {}", ctx.error());
    out = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  }
  if (tls_insecure) {
    // Any chain is accepted; the signature schemes stay OpenSSL's defaults, so
    // a TLS 1.3 proxy with an RSA key (rsa_pss_rsae_*) can sign.
    SSL_CTX_set_verify(out->native_handle(), SSL_VERIFY_NONE, nullptr);
  } else {
    // Without roots (not loaded yet, or none found) a verifying connector
    // refuses every proxy: OpenSSL's default is to verify nothing.
    if (roots != nullptr) SSL_CTX_set1_cert_store(out->native_handle(), roots);
    SSL_CTX_set_verify(out->native_handle(), SSL_VERIFY_PEER, nullptr);
  }
  return out;
}

}  // namespace

std::unique_ptr<asio::ssl::context> build_proxy_tls_connector(bool tls_insecure) {
  auto out = make_proxy_tls_connector(tls_insecure);
  if (tls_insecure) VANTREL_LOG_WARN(log(), "TLS certificate verification disabled for downstream proxy");
  return out;
}

// ---- addresses ---------------------------------------------------------------

bool check_circular_chain(const DownstreamProxy& proxy, const utils::HostPort& target) {
  const std::string_view host = target.host.text();
  const std::uint16_t port = target.port;
  if (host == proxy.host() && port == proxy.port()) {
    VANTREL_LOG_WARN(log(), "Circular proxy chain detected: target {}:{} is the same as downstream proxy", host, port);
    return true;
  }
  if ((host == "localhost" || host == "127.0.0.1" || host == "::1") && (port == 8080 || port == 8800)) {
    VANTREL_LOG_WARN(log(), "Potential circular proxy chain: target {}:{} points to localhost", host, port);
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

// ---- tunnels -----------------------------------------------------------------

namespace {

asio::awaitable<Result<void>> exchange(utils::EngineStream& stream, const DownstreamProxy& proxy,
                                       const utils::HostPort& target) {
  if (proxy.proxy_type() == ProxyType::Http) co_return co_await send_http_connect(stream, proxy.auth(), target);
  co_return co_await socks5_handshake(stream, proxy.auth(), target);
}

// The roots are read from files: on the runtime's blocking pool, or in place
// outside a runtime (tools and tests drive their own io_context).
asio::awaitable<void> ensure_public_web_roots() {
  if (public_web_roots_loaded()) co_return;
  if (utils::Runtime::current() != nullptr) {
    co_await utils::spawn_blocking([] { load_public_web_roots(); });
  } else {
    load_public_web_roots();
  }
}

// The Https road: TLS to the proxy, then the refusal; credentials never go to it.
asio::awaitable<StreamResult> through_https_proxy(const DownstreamProxy& proxy, utils::BoxedStream stream) {
  // The server name comes from the host that proxy_socket_addr accepted: an
  // IPv4 address passes, a bracketed IPv6 address is no server name.
  if (!utils::Host::parse(proxy.host()).is_ip()) {
    co_return utils::fail(ProxyError::tls_handshake_failed("Invalid server name: invalid dns name"));
  }
  asio::ssl::context* connector = proxy.tls_connector();
  std::unique_ptr<asio::ssl::context> fresh;
  if (proxy.tls_roots_pending()) {
    co_await ensure_public_web_roots();
    fresh = make_proxy_tls_connector(false);
    connector = fresh.get();
  }
  auto tls = utils::TlsClientStream::create(std::move(stream), *connector, utils::TlsClientOptions{proxy.host(), {}});
  if (!tls) co_return utils::fail(std::move(tls.error()));
  auto shaken = co_await (*tls)->handshake();
  if (!shaken) {
    const auto& e = shaken.error();
    const std::string reason = e.kind() == ProxyError::Kind::TlsHandshakeFailed ? e.text() : e.to_string();
    co_return utils::fail(
        ProxyError::tls_handshake_failed("Failed to establish TLS connection to proxy: " + reason).caused_by(e));
  }
  (*tls)->close();
  co_return utils::fail(ProxyError::internal("HTTPS proxy support requires architecture refactoring to return TLS stream"));
}

// The tunnel, within the deadline when one is given.
asio::awaitable<StreamResult> connect_until(const DownstreamProxy& proxy, const utils::HostPort& target,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (check_circular_chain(proxy, target)) co_return utils::fail(ProxyError::circular_proxy_chain());
  auto endpoint = proxy_socket_addr(proxy);
  if (!endpoint) co_return utils::fail(std::move(endpoint.error()));
  if (is_own_listener(*endpoint)) co_return utils::fail(ProxyError::circular_proxy_chain());

  const auto executor = co_await asio::this_coro::executor;
  auto tcp = std::make_unique<utils::TcpStream>(executor);
  // One deadline bounds the connect and the tunnel's set-up on the stream.
  if (deadline) tcp->expires_at(*deadline);
  auto connected = co_await tcp->connect(*endpoint);
  if (!connected) {
    const ProxyError& e = connected.error();
    if (e.is_timeout()) co_return utils::fail(ProxyError::downstream_timeout());
    co_return utils::fail(ProxyError::downstream_proxy_failed("Failed to connect to proxy: " + e.text()).caused_by(e));
  }
  boost::system::error_code local_ec;
  const auto local = tcp->socket().local_endpoint(local_ec);
  if (!local_ec && is_own_listener(*endpoint, local.address())) {
    co_return utils::fail(ProxyError::circular_proxy_chain());
  }

  utils::BoxedStream stream = std::move(tcp);
  if (proxy.proxy_type() == ProxyType::Https) co_return co_await through_https_proxy(proxy, std::move(stream));

  auto exchanged = co_await exchange(*stream, proxy, target);
  if (!exchanged) {
    stream->close();
    co_return utils::fail(std::move(exchanged.error()));
  }
  stream->expires_never();
  co_return stream;
}

}  // namespace

asio::awaitable<StreamResult> connect_via_downstream_proxy(const DownstreamProxy& proxy, const utils::HostPort& target) {
  co_return co_await connect_until(proxy, target, std::nullopt);
}

namespace {

ProxyError timed_out(std::uint32_t attempt) {
  auto e = ProxyError::downstream_timeout();
  VANTREL_LOG_ERROR(log(), "Downstream proxy connection failed (attempt {}): {}", attempt, e);
  return e;
}

asio::awaitable<StreamResult> attempt_loop(const DownstreamProxy& proxy, utils::HostPort target,
                                           std::chrono::steady_clock::time_point deadline) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto r = co_await connect_until(proxy, target, deadline);
    if (r) {
      VANTREL_LOG_INFO(log(), "Successfully connected to downstream proxy on attempt {}", attempt);
      co_return r;
    }
    // A step cut short by the deadline fails with a time-out of its own
    // words; the limit is the cause to report.
    if (r.error().is_timeout() || std::chrono::steady_clock::now() >= deadline) {
      co_return utils::fail(timed_out(attempt));
    }
    VANTREL_LOG_ERROR(log(), "Downstream proxy connection failed (attempt {}): {}", attempt, r.error());
    if (attempt >= DownstreamProxy::kMaxAttempts) {
      co_return utils::fail(ProxyError::downstream_proxy_failed(
          fmt::format("Failed after {} attempts: {}", DownstreamProxy::kMaxAttempts, r.error())));
    }
    // The pause ends at the deadline at the latest: the next attempt then times out at once.
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<StreamResult> DownstreamProxy::connect_with_retry(utils::HostPort target,
                                                                   std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  co_return co_await attempt_loop(*this, std::move(target), deadline);
}

}  // namespace vantrel::net
