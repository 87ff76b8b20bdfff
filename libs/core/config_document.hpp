// The root of the configuration document (`vantrel.dat`): seven sections under
// fixed camel-case keys, always in the same order. The root holds each section
// as the JSON its own record writes, so section records plug in through
// set_section / section_as without the root knowing their types; the store
// reads each section of a parsed file on its own (load_section), so one bad
// section does not cost the others. A section whose stored JSON does not read
// is held, with its reading error: the document keeps that JSON and every save
// writes it back verbatim (the store refuses a save that would replace it), so
// a section this program cannot read (a newer version's, a hand edit gone
// wrong) is never overwritten by the value used in its place.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "rules/proxy.hpp"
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

struct StoredSections {
  json::Value proxy_config;
  json::Value forward_rules;
  json::Value bypass_rules;
  json::Value downstream_rules;
  json::Value dns_configs;
  json::Value rate_limits;
  json::Value rule_settings;

  // One bit per ConfigSection: the section's stored JSON did not read.
  std::bitset<kConfigSections.size()> held;
  // Why each held section did not read (the reading error's text).
  std::array<std::string, kConfigSections.size()> held_errors;

  json::Value& section(ConfigSection s);
  const json::Value& section(ConfigSection s) const;
  bool is_held(ConfigSection s) const { return held[static_cast<std::size_t>(s)]; }
  const std::string& held_error(ConfigSection s) const { return held_errors[static_cast<std::size_t>(s)]; }
  void hold(ConfigSection s, std::string why);
  void release(ConfigSection s);
  friend bool operator==(const StoredSections&, const StoredSections&) = default;
};
constexpr auto describe(json::Tag<StoredSections>) {
  using D = StoredSections;
  return json::record<D>("StoredSections", json::required("proxyConfig", &D::proxy_config),
                         json::required("forwardRules", &D::forward_rules),
                         json::required("bypassRules", &D::bypass_rules),
                         json::required("downstreamRules", &D::downstream_rules),
                         json::required("dnsConfigs", &D::dns_configs), json::required("rateLimits", &D::rate_limits),
                         json::required("ruleSettings", &D::rule_settings));
}

// What stands in for a section that does not read: its default, or, once a
// document has loaded, the value in use (as for a file that does not parse).
enum class HeldFallback : std::uint8_t { Default, Running };

namespace detail {
// The JSON `record`'s own writer produces, secret fields protected by `secrets`.
template <class T>
utils::Result<json::Value> section_json(const T& record, const json::SecretProtector* secrets) {
  std::string text;
  text.reserve(json::kResultBufferSize);
  json::Writer w(text);
  w.set_secrets(secrets);
  json::write(w, record);
  // Our own output: only the nesting of the record itself bounds its depth.
  auto value = json::parse(text, std::numeric_limits<int>::max());
  if (!value) return utils::fail(utils::ProxyError::internal(std::move(value.error())));
  return std::move(*value);
}

// ConfigLoadFailed "Failed to deserialize '<key>': <text>".
utils::ProxyError rejected_section(ConfigSection section, std::string_view reader_text);
// The store's warning for a section that does not read, naming what stands in for it.
void warn_section_fallback(ConfigSection section, const std::string& error, HeldFallback fallback);
// Holds the section and logs the store's warning for it.
void hold_rejected_section(StoredSections& document, ConfigSection section, const utils::ProxyError& error,
                           HeldFallback fallback);
}  // namespace detail

// The section's new value (the user set it): replaces the stored JSON, and a
// held section is released. `secrets` protects secret fields (the stored
// document); without it they are written as held.
template <class T>
utils::Result<void> set_section(StoredSections& document, ConfigSection section, const T& record,
                                const json::SecretProtector* secrets = nullptr) {
  auto value = detail::section_json(record, secrets);
  if (!value) return utils::fail(std::move(value.error()));
  document.section(section) = std::move(*value);
  document.release(section);
  return {};
}

// A save's write of the in-memory section: the same as set_section, except that
// a held section keeps its stored JSON. Gives whether the section was written.
template <class T>
utils::Result<bool> save_section(StoredSections& document, ConfigSection section, const T& record,
                                 const json::SecretProtector* secrets = nullptr) {
  if (document.is_held(section)) return false;
  if (auto r = set_section(document, section, record, secrets); !r) return utils::fail(std::move(r.error()));
  return true;
}

// Reads a section with T's reader. A rejected section is ConfigLoadFailed with
// "Failed to deserialize '<key>': <the reader's text>".
template <json::Readable T>
utils::Result<T> section_as(const StoredSections& document, ConfigSection section,
                            const json::SecretProtector* secrets = nullptr) {
  auto read = json::from_value<T>(document.section(section), secrets);
  if (!read) return utils::fail(detail::rejected_section(section, read.error()));
  return std::move(*read);
}

// Takes a section of a parsed file into the document and reads it. Absent:
// none, and the document's section stays as it is. Present: the document keeps
// the stored JSON; when it does not read, the section is held, one warning
// naming the section, the reader's text and `fallback` is logged, and the
// error is section_as's.
template <json::Readable T>
utils::Result<std::optional<T>> load_section(StoredSections& document, const json::Value& file, ConfigSection section,
                                             const json::SecretProtector* secrets = nullptr,
                                             HeldFallback fallback = HeldFallback::Default);

// `downstreamRules`: the current form, else (after the warning) the older form,
// converted; held only when neither reads, the error then being the current
// form's.
utils::Result<std::optional<rules::DownstreamRuleStore>> load_downstream_rules(
    StoredSections& document, const json::Value& file, const json::SecretProtector* secrets = nullptr);

// The section's value in a parsed document; none when the key is absent or the
// document is not an object.
const json::Value* find_section(const json::Value& document, ConfigSection section);

// Compact JSON of the whole document, the result of the command that returns it.
std::string serialize_document(const StoredSections& document);

template <json::Readable T>
utils::Result<std::optional<T>> load_section(StoredSections& document, const json::Value& file, ConfigSection section,
                                             const json::SecretProtector* secrets, HeldFallback fallback) {
  const json::Value* stored = find_section(file, section);
  if (stored == nullptr) return std::optional<T>{};
  document.section(section) = *stored;
  document.release(section);
  auto read = section_as<T>(document, section, secrets);
  if (!read) {
    detail::hold_rejected_section(document, section, read.error(), fallback);
    return utils::fail(std::move(read.error()));
  }
  return std::optional<T>(std::move(*read));
}

}  // namespace vantrel::core
