// The upstream proxy setting: which proxy the outgoing connections chain
// through, with its optional credentials. Plain records with snake_case wire
// keys (unlike the camelCase rule stores), and the checks run before one is
// stored or used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

constexpr auto describe(utils::json::Tag<ProxyType>) {
  return utils::json::unit_enum<ProxyType>("ProxyType", "Http", "Https", "Socks5");
}

constexpr auto describe(utils::json::Tag<ProxyAuth>) {
  namespace json = utils::json;
  return json::record<ProxyAuth>("ProxyAuth", json::required("username", &ProxyAuth::username),
                                 json::required("password", &ProxyAuth::password));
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

}  // namespace vantrel::rules
