#include "protocols/tls/mitm_tls_handshake.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/manager.hpp"
#include "crypto/pem.hpp"
#include "net/tls.hpp"
#include "protocols/engines/alpn.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::tls {
namespace {

using utils::ProxyError;
using utils::Result;

const std::shared_ptr<spdlog::logger>& handshake_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::mitm_tls_handshake");
  return log;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

net::TlsPrivateKey to_tls_key(crypto::PrivateKeyDer key) {
  net::TlsPrivateKey out;
  switch (key.form) {
    case crypto::PrivateKeyForm::Pkcs1: out.form = net::TlsPrivateKey::Form::Pkcs1; break;
    case crypto::PrivateKeyForm::Sec1: out.form = net::TlsPrivateKey::Form::Sec1; break;
    case crypto::PrivateKeyForm::Pkcs8: out.form = net::TlsPrivateKey::Form::Pkcs8; break;
  }
  out.der = std::move(key.der);
  return out;
}

Result<net::ServerTlsConfig> server_config_for(const crypto::DomainCertEntry& entry) {
  auto leaf = crypto::parse_certificate_pem(entry.cert_pem);
  if (!leaf) return utils::fail(std::move(leaf).error());
  auto key = crypto::parse_private_key_pem(entry.key_pem);
  if (!key) return utils::fail(std::move(key).error());
  auto root = crypto::parse_certificate_pem(entry.ca_cert_pem);
  if (!root) return utils::fail(std::move(root).error());
  std::vector<net::DerBytes> chain;
  chain.push_back(std::move(*leaf));
  chain.push_back(std::move(*root));
  // h2 first: a client that speaks it is served by the HTTP/2 engine.
  const std::vector<net::AlpnProtocol> offer = net::alpn_offer_all();
  return net::build_server_tls_config(net::ServerTlsOptions{}
                                          .set_certificate_chain(std::move(chain))
                                          .set_private_key(to_tls_key(std::move(*key)))
                                          .set_alpn_protocols(net::alpn_wire_list(offer)));
}

// A server context costs more to build than the handshake it serves (OpenSSL
// looks up its algorithms anew for each one), so one is kept per host entry
// for as long as the certificate cache keeps that entry; what each connection
// is presented does not change.
class ServerConfigCache {
 public:
  Result<net::ServerTlsConfig> get(const std::shared_ptr<const crypto::DomainCertEntry>& entry) {
    {
      std::lock_guard lock(mu_);
      if (auto it = configs_.find(entry.get()); it != configs_.end() && it->second.entry.lock() == entry) {
        return it->second.config;
      }
    }
    auto built = server_config_for(*entry);
    if (!built) return built;
    std::lock_guard lock(mu_);
    if (configs_.size() >= kSweepAt) sweep();
    configs_[entry.get()] = Kept{entry, *built};
    return built;
  }

 private:
  // Above the certificate cache's 1000, so live entries are not swept out.
  static constexpr std::size_t kSweepAt = 1200;
  struct Kept {
    std::weak_ptr<const crypto::DomainCertEntry> entry;
    net::ServerTlsConfig config;
  };
  void sweep() {
    std::erase_if(configs_, [](const auto& kept) { return kept.second.entry.expired(); });
    if (configs_.size() >= kSweepAt) configs_.clear();
  }

  std::mutex mu_;
  std::unordered_map<const crypto::DomainCertEntry*, Kept> configs_;
};

ServerConfigCache& server_configs() {
  static ServerConfigCache cache;
  return cache;
}

}  // namespace

boost::asio::awaitable<Result<AcceptedClient>> accept_client_tls(utils::BoxedStream client,
                                                                 const crypto::CertificateManager& certificates,
                                                                 std::string host, std::string connection_id,
                                                                 std::chrono::milliseconds limit) {
  VANTREL_LOG_DEBUG(handshake_log(), "[{}][CERT] 获取域名证书 | domain={}", connection_id, host);
  auto entry = co_await certificates.domain_cert_entry(host);
  if (!entry) {
    client->close();
    co_return utils::fail(std::move(entry).error());
  }
  auto config = server_configs().get(*entry);
  if (!config) {
    client->close();
    co_return utils::fail(std::move(config).error());
  }
  VANTREL_LOG_DEBUG(handshake_log(), "[{}][TLS-C] 与客户端进行 TLS 握手", connection_id);
  auto accepted = co_await net::accept_tls_stream(*config, std::move(client), limit);
  if (!accepted) {
    const ProxyError& error = accepted.error();
    const std::string d = error.to_string();
    const std::string dl = utils::ascii_lowercase(d);
    if (contains_any(dl, {"unknownca", "unknown ca", "certificateunknown", "certificate unknown", "certificate",
                          "rejected"})) {
      VANTREL_LOG_WARN(handshake_log(),
                       "[{}][TLS-C] 客户端拒绝 MITM 证书或未信任根证书 | domain={} error={} "
                       "hint=确认根证书信任；若为证书固定应用，请配置 bypass",
                       connection_id, host, d);
      co_return utils::fail(ProxyError::certificate_rejected().caused_by(error));
    }
    if (net::peer_left_handshake(error)) {
      VANTREL_LOG_WARN(handshake_log(),
                       "[{}][TLS-C] 客户端在握手阶段主动断开 | domain={} error={} "
                       "hint=常见于证书固定/不信任用户CA，或客户端取消预连接；可将域名加入 bypass",
                       connection_id, host, d);
      co_return utils::fail(
          ProxyError::tls_handshake_failed("Client aborted handshake during MITM TLS setup: " + d).caused_by(error));
    }
    co_return utils::fail(std::move(accepted).error());
  }
  const net::AlpnProtocol alpn = net::alpn_from_connection(**accepted);
  VANTREL_LOG_DEBUG(handshake_log(), "[{}][TLS-C] ✓ 客户端握手完成 | alpn={}", connection_id,
                    net::alpn_display_text(alpn));
  co_return AcceptedClient{std::move(*accepted), alpn};
}

boost::asio::awaitable<Result<ConnectedServer>> connect_upstream_tls(utils::BoxedStream tcp, std::string server_name,
                                                                     std::optional<net::AlpnProtocol> client_alpn,
                                                                     std::string connection_id,
                                                                     std::chrono::milliseconds limit) {
  VANTREL_LOG_DEBUG(handshake_log(), "[{}][TLS-S] 与服务器进行 TLS 握手", connection_id);
  const std::vector<net::AlpnProtocol> offer = upstream_alpn_protocols(client_alpn, connection_id);
  const net::ClientTlsConfig config = net::build_client_tls_config(
      net::ClientTlsOptions::with_native_roots().set_alpn_protocols(net::alpn_wire_list(offer)));
  auto connected = co_await net::connect_tls_stream(config, server_name, std::move(tcp), limit);
  if (!connected) {
    const ProxyError& error = connected.error();
    if (net::peer_left_handshake(error)) {
      VANTREL_LOG_WARN(handshake_log(),
                       "[{}][TLS-S] 上游在 TLS 握手阶段断开 | domain={} error={} "
                       "hint=可能是 DNS 解析异常、网络阻断或上游策略拒绝，请核对 DNS 与连通性",
                       connection_id, server_name, error.to_string());
    }
    co_return utils::fail(std::move(connected).error());
  }
  const net::AlpnProtocol alpn = net::alpn_from_connection(*connected->stream);
  VANTREL_LOG_DEBUG(handshake_log(), "[{}][TLS-S] ✓ 服务器握手完成 | alpn={} duration={}ms", connection_id,
                    net::alpn_display_text(alpn), connected->handshake_ms);
  co_return ConnectedServer{std::move(connected->stream), alpn, connected->handshake_ms};
}

}  // namespace vantrel::protocols::tls
