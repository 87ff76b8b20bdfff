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

void warn_section_fallback(ConfigSection section, const std::string& error, HeldFallback fallback) {
  const bool running = fallback == HeldFallback::Running;
  switch (section) {
    case ConfigSection::ProxyConfig:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize proxy config from store: {}. {}", error,
                       running ? "Keeping the config in use." : "Using default config.");
      return;
    case ConfigSection::ForwardRules:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize forward rules from store: {}. {}", error,
                       running ? "Keeping the rules in use." : "Using empty list.");
      return;
    case ConfigSection::BypassRules:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize bypass rules from store: {}. {}", error,
                       running ? "Keeping the rules in use." : "Using config defaults.");
      return;
    case ConfigSection::DownstreamRules:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize downstream rules from store: {}. Attempting legacy schema.",
                       error);
      return;
    case ConfigSection::DnsConfigs:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize DNS configs from store: {}. {}", error,
                       running ? "Keeping the configs in use." : "Using defaults.");
      return;
    case ConfigSection::RateLimits:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize rate config from store: {}. {}", error,
                       running ? "Keeping the config in use." : "Using defaults.");
      return;
    case ConfigSection::RuleSettings:
      VANTREL_LOG_WARN(store_log(), "Failed to deserialize rule settings from store: {}. {}", error,
                       running ? "Keeping the settings in use." : "Using defaults.");
      return;
  }
}

utils::ProxyError rejected_section(ConfigSection section, std::string_view reader_text) {
  return utils::ProxyError::config_load_failed(
      fmt::format("Failed to deserialize '{}': {}", section_key(section), reader_text));
}

void hold_rejected_section(StoredSections& document, ConfigSection section, const utils::ProxyError& error,
                           HeldFallback fallback) {
  document.hold(section, error.text());
  warn_section_fallback(section, error.to_string(), fallback);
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

void StoredSections::hold(ConfigSection s, std::string why) {
  held[static_cast<std::size_t>(s)] = true;
  held_errors[static_cast<std::size_t>(s)] = std::move(why);
}

void StoredSections::release(ConfigSection s) {
  held[static_cast<std::size_t>(s)] = false;
  held_errors[static_cast<std::size_t>(s)].clear();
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
  document.release(kSection);
  auto current = section_as<rules::DownstreamRuleStore>(document, kSection, secrets);
  if (current) return std::optional<rules::DownstreamRuleStore>(std::move(*current));
  detail::warn_section_fallback(kSection, current.error().to_string(), HeldFallback::Default);
  auto legacy = json::from_value<rules::DownstreamRuleConfigLegacy>(*stored, secrets);
  // The older form is converted in memory and takes the current form at the next save.
  if (legacy) return std::optional<rules::DownstreamRuleStore>(rules::downstream_store_from_legacy(*legacy));
  document.hold(kSection, current.error().text());
  return utils::fail(std::move(current.error()));
}

std::string serialize_document(const StoredSections& document) {
  std::string out;
  out.reserve(128);
  json::append_json(out, document);
  return out;
}

}  // namespace vantrel::core
