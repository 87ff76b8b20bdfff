// The root of the configuration document (`vantrel.dat`): seven sections under
// fixed camel-case keys, always in the same order. The root holds each section
// as the JSON its own record writes, so section records plug in through
// set_section / section_as without the root knowing their types; the store
// reads each section of a parsed file on its own (find_section), so one bad
// section does not cost the others.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/json/parse.hpp"
#include "utils/json/record.hpp"
#include "utils/json/result.hpp"

namespace vantrel::core {

namespace json = utils::json;

enum class ConfigSection : std::uint8_t {
  ProxyConfig,
  ForwardRules,
  BypassRules,
  DownstreamRules,
  DnsConfigs,
  RateLimits,
  RuleSettings,
};
inline constexpr std::array<ConfigSection, 7> kConfigSections{
    ConfigSection::ProxyConfig, ConfigSection::ForwardRules, ConfigSection::BypassRules,
    ConfigSection::DownstreamRules, ConfigSection::DnsConfigs, ConfigSection::RateLimits,
    ConfigSection::RuleSettings};

// "proxyConfig", "forwardRules", "bypassRules", "downstreamRules", "dnsConfigs",
// "rateLimits", "ruleSettings".
std::string_view section_key(ConfigSection section);

struct VantrelDatStore {
  json::Value proxy_config;
  json::Value forward_rules;
  json::Value bypass_rules;
  json::Value downstream_rules;
  json::Value dns_configs;
  json::Value rate_limits;
  json::Value rule_settings;

  json::Value& section(ConfigSection s);
  const json::Value& section(ConfigSection s) const;
  friend bool operator==(const VantrelDatStore&, const VantrelDatStore&) = default;
};
constexpr auto describe(json::Tag<VantrelDatStore>) {
  using D = VantrelDatStore;
  return json::record<D>("VantrelDatStore", json::required("proxyConfig", &D::proxy_config),
                         json::required("forwardRules", &D::forward_rules),
                         json::required("bypassRules", &D::bypass_rules),
                         json::required("downstreamRules", &D::downstream_rules),
                         json::required("dnsConfigs", &D::dns_configs), json::required("rateLimits", &D::rate_limits),
                         json::required("ruleSettings", &D::rule_settings));
}

// Replaces a section with the JSON that `record`'s own writer produces.
template <class T>
utils::Result<void> set_section(VantrelDatStore& document, ConfigSection section, const T& record) {
  // Our own output: only the nesting of the record itself bounds its depth.
  auto value = json::parse(json::to_json(record), std::numeric_limits<int>::max());
  if (!value) return json::to_result<void>(std::unexpected(std::move(value.error())), utils::ProxyError::internal);
  document.section(section) = std::move(*value);
  return {};
}

// Reads a section with T's reader. A rejected section is ConfigLoadFailed with
// "Failed to deserialize '<key>': <the reader's text>".
template <json::Readable T>
utils::Result<T> section_as(const VantrelDatStore& document, ConfigSection section) {
  auto read = json::from_value<T>(document.section(section));
  if (!read) {
    read = std::unexpected(fmt::format("Failed to deserialize '{}': {}", section_key(section), read.error()));
  }
  return json::to_result(std::move(read), utils::ProxyError::config_load_failed);
}

// The section's value in a parsed document; none when the key is absent or the
// document is not an object.
const json::Value* find_section(const json::Value& document, ConfigSection section);

// Compact JSON of the whole document, the result of the command that returns it.
std::string serialize_document(const VantrelDatStore& document);

}  // namespace vantrel::core
