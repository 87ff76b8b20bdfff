#include "core/config.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <concepts>
#include <type_traits>

#include "utils/debug_format.hpp"
#include "utils/log.hpp"

namespace vantrel::core {

using utils::ProxyError;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_core::config");
  return logger;
}

constexpr std::uint64_t kMaxSessions = 100000;
constexpr std::int64_t kMaxConnectionTimeoutSecs = 300;
constexpr std::uint64_t kMaxBodyThresholdBytes = 1024ull * 1024 * 1024;
constexpr std::int64_t kMaxCacheTtlSecs = 3600;
constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxWildcards = 4;

utils::Result<void> invalid(std::string text) { return utils::fail(ProxyError::invalid_config(std::move(text))); }

// Calls fn(code point) for each code point of `text`; an invalid UTF-8 sequence
// comes as a negative value. Stops early when fn returns false.
template <class Fn>
bool all_code_points(std::string_view text, Fn&& fn) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (!fn(c)) return false;
  }
  return true;
}

// Letters and digits as Unicode has them: Alphabetic, or a number (Nd, Nl, No).
bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool contains_whitespace(std::string_view text) {
  return !all_code_points(text, [](UChar32 c) { return c < 0 || u_isUWhiteSpace(c) == 0; });
}

// inet_pton reads up to a NUL, so a text holding one is never an address.
bool parses_as(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string z(text);
  unsigned char buf[16];
  return inet_pton(family, z.c_str(), buf) == 1;
}

bool is_ip_address(std::string_view text) { return parses_as(AF_INET, text) || parses_as(AF_INET6, text); }

// Decimal digits (leading zeros allowed) up to 65535.
bool is_port(std::string_view text) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// "1.2.3.4:53" or "[::1]:53".
bool is_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    return close != std::string_view::npos && parses_as(AF_INET6, text.substr(1, close - 1)) &&
           is_port(text.substr(close + 2));
  }
  const auto colon = text.rfind(':');
  return colon != std::string_view::npos && parses_as(AF_INET, text.substr(0, colon)) &&
         is_port(text.substr(colon + 1));
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  bool at_start = true;
  UChar32 first = -1;
  UChar32 last = -1;
  const bool chars_ok = all_code_points(label, [&](UChar32 c) {
    if (at_start) first = c;
    at_start = false;
    last = c;
    return c == '-' || is_alphanumeric(c);
  });
  return chars_ok && is_alphanumeric(first) && is_alphanumeric(last);
}

bool is_valid_server_host_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    if (!is_valid_label(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

utils::Result<void> validate_dns_server(const std::string& server) {
  if (server.empty()) return invalid("DNS server address cannot be empty");
  if (is_socket_address(server) || is_ip_address(server) || is_valid_server_host_name(server)) return {};
  return invalid(fmt::format("Invalid DNS server address: {}", server));
}

utils::Result<void> validate_hosts_entry(const std::string& domain, const std::string& address) {
  if (domain.empty()) return invalid("Domain name cannot be empty");
  if (domain.size() > kMaxNameBytes) {
    return invalid(fmt::format("Domain name '{}' exceeds maximum length of 253 characters", domain));
  }
  const bool chars_ok =
      all_code_points(domain, [](UChar32 c) { return c == '-' || c == '.' || c == '_' || is_alphanumeric(c); });
  if (!chars_ok) return invalid(fmt::format("Domain name '{}' contains invalid characters", domain));
  if (domain.find("..") != std::string::npos) {
    return invalid(fmt::format("Domain name '{}' contains consecutive dots", domain));
  }
  if (domain.starts_with('.') || domain.ends_with('.')) {
    return invalid(fmt::format("Domain name '{}' cannot start or end with a dot", domain));
  }
  if (!is_ip_address(address)) return invalid(fmt::format("Invalid IP address: {}", address));
  return {};
}

utils::Result<void> validate_domain_pattern(const std::string& text) {
  if (text.empty()) return invalid("Domain pattern cannot be empty");
  if (contains_whitespace(text)) return invalid(fmt::format("Domain pattern '{}' contains whitespace", text));
  if (text.find('*') == std::string::npos) return {};
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const std::string_view label = std::string_view(text).substr(start, dot - start);
    if (label.find('*') != std::string_view::npos && label != "*") {
      return invalid(fmt::format("Invalid wildcard pattern '{}'. Wildcard must be a complete label (e.g., "
                                 "'*.example.com', not 'a*.example.com')",
                                 text));
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (static_cast<std::size_t>(std::ranges::count(text, '*')) > kMaxWildcards) {
    return invalid(fmt::format("Too many wildcards in pattern '{}' (maximum 4 allowed)", text));
  }
  return {};
}

// A text shorter than a second counts as none, and a negative one too.
std::int64_t whole_seconds(std::chrono::seconds d) { return d.count() < 0 ? 0 : d.count(); }

// Prints a described record field by field, the durations as "<n>s".
template <class R>
void print_record(utils::debug::Formatter& f, const R& record) {
  auto s = f.debug_struct(utils::json::record_name<R>());
  utils::json::for_each_field(record, [&s](std::string_view key, const auto& value) {
    if constexpr (std::same_as<std::remove_cvref_t<decltype(value)>, std::chrono::seconds>) {
      const std::string text = std::to_string(value.count()) + "s";
      s.field(key, utils::debug::Raw{text});
    } else {
      s.field(key, value);
    }
  });
  s.finish();
}

}  // namespace

std::string default_listen_host() { return "0.0.0.0"; }

rules::DownstreamConfig default_downstream_proxy() {
  rules::DownstreamConfig proxy;
  proxy.proxy_type = rules::ProxyType::Http;
  proxy.host = "127.0.0.1";
  proxy.port = 7890;
  proxy.enabled = false;
  return proxy;
}

utils::Result<void> DnsResolverConfig::validate() const {
  for (const auto& server : custom_servers) {
    if (auto r = validate_dns_server(server); !r) return r;
  }
  for (const auto& [domain, address] : hosts) {
    if (auto r = validate_hosts_entry(domain, address); !r) return r;
  }
  const auto ttl = whole_seconds(cache_ttl);
  if (ttl == 0) return invalid("DNS cache TTL must be at least 1 second");
  if (ttl > kMaxCacheTtlSecs) {
    return invalid(fmt::format("DNS cache TTL {} seconds exceeds maximum of 3600 seconds (1 hour)", ttl));
  }
  return {};
}

utils::Result<void> validate_domain_patterns(const rules::BypassMode& mode) {
  const auto* patterns = mode.patterns();
  if (patterns == nullptr) return {};
  for (const auto& pattern : *patterns) {
    if (auto r = validate_domain_pattern(pattern.text()); !r) return r;
  }
  return {};
}

utils::Result<void> ProxyConfig::validate() const {
  if (port == 0) return invalid("Port cannot be 0");
  if (port < 1024) VANTREL_LOG_WARN(log(), "Using privileged port {}, may require elevated permissions", port);

  if (max_sessions == 0) return invalid("max_sessions must be greater than 0");
  if (max_sessions > kMaxSessions) {
    return invalid(fmt::format("max_sessions {} exceeds maximum of 100000", max_sessions));
  }

  const auto timeout = whole_seconds(connection_timeout);
  if (timeout == 0) return invalid("connection_timeout must be greater than 0");
  if (timeout > kMaxConnectionTimeoutSecs) {
    return invalid(fmt::format("connection_timeout {} seconds exceeds maximum of 300 seconds", timeout));
  }

  if (request_body_threshold_bytes == 0) return invalid("request_body_threshold_bytes must be greater than 0");
  if (request_body_threshold_bytes > kMaxBodyThresholdBytes) {
    return invalid(
        fmt::format("request_body_threshold_bytes {} bytes exceeds maximum of 1GB", request_body_threshold_bytes));
  }
  if (response_body_threshold_bytes == 0) return invalid("response_body_threshold_bytes must be greater than 0");
  if (response_body_threshold_bytes > kMaxBodyThresholdBytes) {
    return invalid(
        fmt::format("response_body_threshold_bytes {} bytes exceeds maximum of 1GB", response_body_threshold_bytes));
  }

  if (downstream_proxy) {
    if (auto r = downstream_proxy->validate(); !r) return r;
  }
  if (auto r = dns_config.validate(); !r) return r;
  if (auto r = validate_domain_patterns(bypass_list); !r) return r;
  return validate_domain_patterns(downstream_list);
}

ProxyConfig ProxyConfig::from_persisted(const PersistedConfig& persisted) {
  const std::uint64_t limit = persisted.body_size_limit != 0 ? persisted.body_size_limit : kDefaultBodyThresholdBytes;
  ProxyConfig config;
  config.host = persisted.proxy_host;
  config.port = persisted.proxy_port;
  config.enable_mitm = persisted.enable_mitm;
  config.bypass_list = rules::BypassMode::Disabled{};
  config.downstream_list = rules::BypassMode::Disabled{};
  config.downstream_proxy = std::nullopt;
  config.dns_config = persisted.dns_config;
  config.enabled = persisted.proxy_enabled;
  config.max_sessions = persisted.max_sessions;
  config.connection_timeout = std::chrono::seconds(30);
  config.request_body_threshold_bytes =
      persisted.request_body_threshold_bytes != 0 ? persisted.request_body_threshold_bytes : limit;
  config.response_body_threshold_bytes =
      persisted.response_body_threshold_bytes != 0 ? persisted.response_body_threshold_bytes : limit;
  config.capture_full_body_enabled = persisted.capture_full_body_enabled;
  config.body_size_limit = config.request_body_threshold_bytes;
  return config;
}

PersistedConfig PersistedConfig::from_proxy_config(const ProxyConfig& config) {
  PersistedConfig persisted;
  persisted.proxy_host = config.host;
  persisted.proxy_port = config.port;
  persisted.proxy_enabled = config.enabled;
  persisted.enable_mitm = config.enable_mitm;
  persisted.request_body_threshold_bytes = config.request_body_threshold_bytes;
  persisted.response_body_threshold_bytes = config.response_body_threshold_bytes;
  persisted.capture_full_body_enabled = config.capture_full_body_enabled;
  persisted.body_size_limit = config.request_body_threshold_bytes;
  persisted.downstream_mode = rules::BypassMode::Disabled{};
  persisted.downstream_proxy = std::nullopt;
  persisted.dns_config = config.dns_config;
  persisted.max_sessions = config.max_sessions;
  return persisted;
}

rules::DownstreamRuleStore downstream_rules_from_persisted(const PersistedConfig& persisted) {
  rules::DownstreamRuleStore store;
  rules::downstream_store_from_mode(store, persisted.downstream_mode);
  store.proxy = persisted.downstream_proxy;
  return store;
}

void debug_fmt(utils::debug::Formatter& f, const DnsResolverConfig& config) { print_record(f, config); }
void debug_fmt(utils::debug::Formatter& f, const ProxyConfig& config) { print_record(f, config); }
void debug_fmt(utils::debug::Formatter& f, const PersistedConfig& config) { print_record(f, config); }

}  // namespace vantrel::core
