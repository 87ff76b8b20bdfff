#include "core/config_document.hpp"

#include <utility>

#include "utils/log.hpp"

namespace vantrel::core {

namespace {

// The section warnings are the configuration store's.
const std::shared_ptr<spdlog::logger>& store_log() {
  static const auto logger = utils::log::logger("vantrel_core::config_store");
  return logger;
}

}  // namespace

namespace detail {

void warn_section_fallback(ConfigSection section, const std::string& error) {
  switch (section) {
    case ConfigSection::ProxyConfig:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize proxy config from store: {}. Using default config.", error);
      return;
    case ConfigSection::ForwardRules:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize forward rules from store: {}. Using empty list.", error);
      return;
    case ConfigSection::BypassRules:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize bypass rules from store: {}. Using config defaults.", error);
      return;
    case ConfigSection::DownstreamRules:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize downstream rules from store: {}. Attempting legacy schema.",
                       error);
      return;
    case ConfigSection::DnsConfigs:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize DNS configs from store: {}. Using defaults.", error);
      return;
    case ConfigSection::RateLimits:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize rate config from store: {}. Using defaults.", error);
      return;
    case ConfigSection::RuleSettings:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize rule settings from store: {}. Using defaults.", error);
      return;
  }
}

utils::ProxyError rejected_section(ConfigSection section, std::string_view reader_text) {
  return utils::ProxyError::config_load_failed(
      fmt::format("Failed to deserialize '{}': {}", section_key(section), reader_text));
}

void hold_rejected_section(StoredSections& document, ConfigSection section, const utils::ProxyError& error) {
  document.held[static_cast<std::size_t>(section)] = true;
  warn_section_fallback(section, error.to_string());
}

}  // namespace detail

std::string_view section_key(ConfigSection section) {
  switch (section) {
    case ConfigSection::ProxyConfig: return "proxyConfig";
    case ConfigSection::ForwardRules: return "forwardRules";
    case ConfigSection::BypassRules: return "bypassRules";
    case ConfigSection::DownstreamRules: return "downstreamRules";
    case ConfigSection::DnsConfigs: return "dnsConfigs";
    case ConfigSection::RateLimits: return "rateLimits";
    case ConfigSection::RuleSettings: break;
  }
  return "ruleSettings";
}

json::Value& StoredSections::section(ConfigSection s) {
  return const_cast<json::Value&>(std::as_const(*this).section(s));
}

const json::Value& StoredSections::section(ConfigSection s) const {
  switch (s) {
    case ConfigSection::ProxyConfig: return proxy_config;
    case ConfigSection::ForwardRules: return forward_rules;
    case ConfigSection::BypassRules: return bypass_rules;
    case ConfigSection::DownstreamRules: return downstream_rules;
    case ConfigSection::DnsConfigs: return dns_configs;
    case ConfigSection::RateLimits: return rate_limits;
    case ConfigSection::RuleSettings: break;
  }
  return rule_settings;
}

const json::Value* find_section(const json::Value& document, ConfigSection section) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(section_key(section));
  return it == document.end() ? nullptr : &it.value();
}

utils::Result<std::optional<rules::DownstreamRuleStore>> load_downstream_rules(StoredSections& document,
                                                                               const json::Value& file,
                                                                               const json::SecretProtector* secrets) {
  constexpr auto kSection = ConfigSection::DownstreamRules;
  const json::Value* stored = find_section(file, kSection);
  if (stored == nullptr) return std::optional<rules::DownstreamRuleStore>{};
  document.section(kSection) = *stored;
  document.held[static_cast<std::size_t>(kSection)] = false;
  auto current = section_as<rules::DownstreamRuleStore>(document, kSection, secrets);
  if (current) return std::optional<rules::DownstreamRuleStore>(std::move(*current));
  detail::warn_section_fallback(kSection, current.error().to_string());
  auto legacy = json::from_value<rules::DownstreamRuleConfigLegacy>(*stored, secrets);
  // The older form is converted in memory and takes the current form at the next save.
  if (legacy) return std::optional<rules::DownstreamRuleStore>(rules::downstream_store_from_legacy(*legacy));
  document.held[static_cast<std::size_t>(kSection)] = true;
  return utils::fail(std::move(current.error()));
}

std::string serialize_document(const StoredSections& document) {
  std::string out;
  out.reserve(128);
  json::append_json(out, document);
  return out;
}

}  // namespace vantrel::core
