// The proxy's settings: where it listens, whether it intercepts TLS, the bypass
// and downstream host lists, the proxy it chains through, how it resolves names,
// its session and body limits (`ProxyConfig`, with the resolver part
// `DnsResolverConfig`), and the form the settings document stores them in
// (`PersistedConfig`). A record's own default (what the program uses when
// nothing is stored) differs from what an absent key reads as: member
// initialisers hold the former, the descriptions the latter.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rules/bypass.hpp"
#include "rules/proxy.hpp"
#include "utils/error.hpp"
#include "utils/json/record.hpp"

namespace vantrel::core {

inline constexpr std::uint64_t kDefaultBodyThresholdBytes = 10 * 1024 * 1024;

// "0.0.0.0": every interface (phones on the LAN use the proxy).
std::string default_listen_host();

struct DnsResolverConfig {
  // A socket address, an IP address or a host name each.
  std::vector<std::string> custom_servers;
  // Host name to IP address text; a name read twice keeps its later value.
  std::map<std::string, std::string> hosts;
  bool enable_dot = false;
  std::chrono::seconds cache_ttl{60};

  // InvalidConfig with the first failing check's message: the servers in list
  // order, the hosts entries in name order, then the cache lifetime.
  utils::Result<void> validate() const;

  friend bool operator==(const DnsResolverConfig&, const DnsResolverConfig&) = default;
};

// The local downstream proxy the default settings name, switched off.
rules::DownstreamConfig default_downstream_proxy();

struct PersistedConfig;

struct ProxyConfig {
  std::string host = default_listen_host();
  std::uint16_t port = 8800;
  bool enable_mitm = true;
  rules::BypassMode bypass_list;
  rules::BypassMode downstream_list;
  std::optional<rules::DownstreamConfig> downstream_proxy = default_downstream_proxy();
  DnsResolverConfig dns_config;
  // The proxy is meant to run: the program starts it at launch.
  bool enabled = false;
  std::uint64_t max_sessions = 10000;
  std::chrono::seconds connection_timeout{30};
  std::uint64_t request_body_threshold_bytes = kDefaultBodyThresholdBytes;
  std::uint64_t response_body_threshold_bytes = kDefaultBodyThresholdBytes;
  bool capture_full_body_enabled = false;
  std::uint64_t body_size_limit = kDefaultBodyThresholdBytes;

  // InvalidConfig with the first failing check's message; a privileged port
  // and the downstream proxy's doubts are only warned about.
  utils::Result<void> validate() const;

  // The settings the manager starts with: unset thresholds fall back to the
  // size limit (itself 10 MiB when unset), and the size limit takes the request
  // threshold; the lists and the downstream proxy come from the document's own
  // sections, not from here.
  static ProxyConfig from_persisted(const PersistedConfig& persisted);

  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// The check of the bypass and downstream lists' patterns: non-empty, no white
// space, each '*' a whole label, at most four of them. Disabled always passes.
utils::Result<void> validate_domain_patterns(const rules::BypassMode& mode);

// The `proxyConfig` section of the settings document. Thresholds and the size
// limit of 0 mean "not set". The downstream mode and proxy are the older home
// of the downstream settings: read, used only when `downstreamRules` is
// missing, never written.
struct PersistedConfig {
  std::string proxy_host = default_listen_host();
  std::uint16_t proxy_port = 8800;
  bool proxy_enabled = false;
  bool enable_mitm = true;
  std::uint64_t request_body_threshold_bytes = kDefaultBodyThresholdBytes;
  std::uint64_t response_body_threshold_bytes = kDefaultBodyThresholdBytes;
  bool capture_full_body_enabled = false;
  std::uint64_t body_size_limit = kDefaultBodyThresholdBytes;
  rules::BypassMode downstream_mode;
  std::optional<rules::DownstreamConfig> downstream_proxy = default_downstream_proxy();
  DnsResolverConfig dns_config;
  std::uint64_t max_sessions = 10000;

  // The size limit stored is the request threshold; the downstream settings
  // are left out (they live in `downstreamRules`).
  static PersistedConfig from_proxy_config(const ProxyConfig& config);

  friend bool operator==(const PersistedConfig&, const PersistedConfig&) = default;
};

// The downstream list an older document keeps inside `proxyConfig`: its mode
// and patterns, and its proxy when there is one.
rules::DownstreamRuleStore downstream_rules_from_persisted(const PersistedConfig& persisted);

// The command form: every key snake_case, the key defaults of incoming data.
constexpr auto describe(utils::json::Tag<DnsResolverConfig>) {
  namespace json = utils::json;
  using D = DnsResolverConfig;
  return json::record<D>("DnsResolverConfig", json::required("custom_servers", &D::custom_servers),
                         json::required("hosts", &D::hosts), json::required("enable_dot", &D::enable_dot),
                         json::required("cache_ttl", &D::cache_ttl));
}

constexpr auto describe(utils::json::Tag<ProxyConfig>) {
  namespace json = utils::json;
  using P = ProxyConfig;
  return json::record<P>(
      "ProxyConfig", json::defaulted("host", &P::host, default_listen_host), json::required("port", &P::port),
      json::required("enable_mitm", &P::enable_mitm), json::required("bypass_list", &P::bypass_list),
      json::defaulted("downstream_list", &P::downstream_list), json::optional("downstream_proxy", &P::downstream_proxy),
      json::required("dns_config", &P::dns_config), json::required("enabled", &P::enabled),
      json::required<json::UsizeCodec>("max_sessions", &P::max_sessions),
      json::required("connection_timeout", &P::connection_timeout),
      json::defaulted<json::UsizeCodec>("request_body_threshold_bytes", &P::request_body_threshold_bytes,
                                        kDefaultBodyThresholdBytes),
      json::defaulted<json::UsizeCodec>("response_body_threshold_bytes", &P::response_body_threshold_bytes,
                                        kDefaultBodyThresholdBytes),
      json::defaulted("capture_full_body_enabled", &P::capture_full_body_enabled, false),
      json::defaulted<json::UsizeCodec>("body_size_limit", &P::body_size_limit, std::uint64_t{0}));
}

constexpr auto describe(utils::json::Tag<PersistedConfig>) {
  namespace json = utils::json;
  using P = PersistedConfig;
  return json::record<P>(
      "PersistedConfig", json::defaulted("proxy_host", &P::proxy_host, default_listen_host),
      json::required("proxy_port", &P::proxy_port), json::required("proxy_enabled", &P::proxy_enabled),
      json::required("enable_mitm", &P::enable_mitm),
      json::defaulted<json::UsizeCodec>("request_body_threshold_bytes", &P::request_body_threshold_bytes,
                                        std::uint64_t{0}),
      json::defaulted<json::UsizeCodec>("response_body_threshold_bytes", &P::response_body_threshold_bytes,
                                        std::uint64_t{0}),
      json::defaulted("capture_full_body_enabled", &P::capture_full_body_enabled, false),
      json::defaulted<json::UsizeCodec>("body_size_limit", &P::body_size_limit, std::uint64_t{0}),
      json::defaulted("downstream_mode", &P::downstream_mode).read_only(),
      json::defaulted("downstream_proxy", &P::downstream_proxy).read_only(),
      json::required("dns_config", &P::dns_config), json::required<json::UsizeCodec>("max_sessions", &P::max_sessions));
}

// Log lines print the settings field by field in declaration order, durations
// as seconds ("30s"); the downstream proxy's password shows as "***".
void debug_fmt(utils::debug::Formatter& f, const DnsResolverConfig& config);
void debug_fmt(utils::debug::Formatter& f, const ProxyConfig& config);
void debug_fmt(utils::debug::Formatter& f, const PersistedConfig& config);

}  // namespace vantrel::core
