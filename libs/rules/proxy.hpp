// The upstream proxy setting: which proxy the outgoing connections chain
// through, with its optional credentials. Plain records with snake_case wire
// keys (unlike the camelCase rule stores), and the checks run before one is
// stored or used. Also the downstream list, which decides for which hosts that
// proxy is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/bypass.hpp"
#include "utils/debug_format.hpp"
#include "utils/error.hpp"
#include "utils/json/record.hpp"

namespace vantrel::rules {

enum class ProxyType : std::uint8_t { Http, Https, Socks5 };

// "Http", "Https", "Socks5": the wire texts and the names in log lines.
std::string_view proxy_type_name(ProxyType type) noexcept;

struct ProxyAuth {
  std::string username;
  std::string password;

  friend bool operator==(const ProxyAuth&, const ProxyAuth&) = default;
};

struct DownstreamConfig {
  ProxyType proxy_type = ProxyType::Http;
  std::string host;
  std::uint16_t port = 0;
  std::optional<ProxyAuth> auth;
  bool tls_insecure = false;
  // Host names go to the proxy unresolved; the DNS configurations are skipped.
  bool force_downstream_dns = false;
  bool enabled = false;

  // InvalidConfig with the message for the user; the localhost hosts only warn.
  utils::Result<void> validate() const;

  friend bool operator==(const DownstreamConfig&, const DownstreamConfig&) = default;
};

utils::Result<void> validate_proxy_auth(const ProxyAuth& auth);

// True when the text holds a Unicode control character (U+0000..U+001F,
// U+007F..U+009F), the text read as UTF-8.
bool contains_control_character(std::string_view text) noexcept;

// The log form: `DownstreamConfig { proxy_type: Http, host: "10.0.0.1", ... }`,
// with the password always shown as "***".
std::string debug_string(const ProxyAuth& auth);
std::string debug_string(const DownstreamConfig& config);
void debug_fmt(utils::debug::Formatter& f, ProxyType type);

constexpr auto describe(utils::json::Tag<ProxyType>) {
  return utils::json::unit_enum<ProxyType>("ProxyType", "Http", "Https", "Socks5");
}

namespace detail {
// The password as the stored document keeps it: protected by the document's
// secret protector when one is given (only the stored document gives one), as
// it stands otherwise (commands, the compact text the store compares).
struct StoredPasswordCodec {
  static utils::json::Status read(const utils::json::Value& v, std::string& out, utils::json::ReadCtx c) {
    if (auto s = utils::json::Codec<std::string>::read(v, out, c); !s) return s;
    if (c.secrets != nullptr) out = c.secrets->reveal(out);
    return {};
  }
  static void write(utils::json::Writer& w, const std::string& v) {
    if (const auto* secrets = w.secrets()) {
      w.string(secrets->protect(v));
    } else {
      w.string(v);
    }
  }
};
}  // namespace detail

constexpr auto describe(utils::json::Tag<ProxyAuth>) {
  namespace json = utils::json;
  return json::record<ProxyAuth>("ProxyAuth", json::required("username", &ProxyAuth::username),
                                 json::required<detail::StoredPasswordCodec>("password", &ProxyAuth::password));
}

constexpr auto describe(utils::json::Tag<DownstreamConfig>) {
  namespace json = utils::json;
  using D = DownstreamConfig;
  return json::record<D>("DownstreamConfig", json::required("proxy_type", &D::proxy_type),
                         json::required("host", &D::host), json::required("port", &D::port),
                         json::optional("auth", &D::auth), json::required("tls_insecure", &D::tls_insecure),
                         json::defaulted("force_downstream_dns", &D::force_downstream_dns, false),
                         json::defaulted("enabled", &D::enabled, false));
}

// The stored downstream list (`downstreamRules`): plain pattern lists without
// groups or switches, both kept whatever the mode. With a downstream proxy
// configured and enabled, Disabled sends every host through it, Whitelist only
// the matched hosts, Blacklist all but the matched hosts.
struct DownstreamRuleStore {
  BypassListMode mode = BypassListMode::Disabled;
  std::vector<DomainPattern> whitelist;
  std::vector<DomainPattern> blacklist;
  std::optional<DownstreamConfig> proxy;

  friend bool operator==(const DownstreamRuleStore&, const DownstreamRuleStore&) = default;
};

constexpr auto describe(utils::json::Tag<DownstreamRuleStore>) {
  namespace json = utils::json;
  using S = DownstreamRuleStore;
  return json::record<S>("DownstreamRuleStore", json::defaulted("mode", &S::mode, BypassListMode::Disabled),
                         json::defaulted("whitelist", &S::whitelist), json::defaulted("blacklist", &S::blacklist),
                         // Default none: unlike an optional key, the array form may end before it.
                         json::defaulted("proxy", &S::proxy));
}

// The older form of `downstreamRules`, with the patterns inside the mode. Only
// read (when the current form does not read), never written.
struct DownstreamRuleConfigLegacy {
  BypassMode mode;
  std::optional<DownstreamConfig> proxy;

  friend bool operator==(const DownstreamRuleConfigLegacy&, const DownstreamRuleConfigLegacy&) = default;
};

constexpr auto describe(utils::json::Tag<DownstreamRuleConfigLegacy>) {
  namespace json = utils::json;
  using L = DownstreamRuleConfigLegacy;
  return json::record<L>("DownstreamRuleConfigLegacy", json::defaulted("mode", &L::mode),
                         json::defaulted("proxy", &L::proxy));
}

// The current form of an older section: the mode's patterns go to the list of
// that name, the other list is empty, the proxy carries over.
DownstreamRuleStore downstream_store_from_legacy(const DownstreamRuleConfigLegacy& legacy);

// The runtime form for the downstream-list state; `proxy` plays no part.
BypassMode downstream_mode_from_store(const DownstreamRuleStore& store);
// Sets the mode and replaces the active list by a copy of the mode's; the other
// list and `proxy` stay.
void downstream_store_from_mode(DownstreamRuleStore& store, const BypassMode& mode);

}  // namespace vantrel::rules

// Their JSON keys are their field names, so they print straight from their
// descriptions; the formatter masks the field named password.
namespace vantrel::utils::debug {
template <>
inline constexpr bool print_as_record<rules::ProxyAuth> = true;
template <>
inline constexpr bool print_as_record<rules::DownstreamConfig> = true;
}  // namespace vantrel::utils::debug
