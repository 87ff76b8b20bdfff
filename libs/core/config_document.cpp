#include "core/config_document.hpp"

#include <utility>

namespace vantrel::core {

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

json::Value& VantrelDatStore::section(ConfigSection s) {
  return const_cast<json::Value&>(std::as_const(*this).section(s));
}

const json::Value& VantrelDatStore::section(ConfigSection s) const {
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

std::string serialize_document(const VantrelDatStore& document) {
  std::string out;
  out.reserve(128);
  json::append_json(out, document);
  return out;
}

}  // namespace vantrel::core
