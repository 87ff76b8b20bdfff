#include "api/bypass.hpp"

#include <utility>

namespace vantrel::app::api::bypass {
namespace {

void convert_groups(std::vector<rules::BypassRuleGroup>& groups) {
  for (rules::BypassRuleGroup& group : groups) {
    std::vector<rules::BypassRuleEntry> kept;
    kept.reserve(group.entries.size());
    for (rules::BypassRuleEntry& entry : group.entries) {
      auto parsed = rules::DomainPattern::parse(entry.pattern.text());
      if (!parsed) continue;
      kept.push_back(rules::BypassRuleEntry{std::move(*parsed), entry.enabled});
    }
    group.entries = std::move(kept);
  }
}

}  // namespace

rules::BypassRuleStore convert_bypass_rule_store(rules::BypassRuleStore store) {
  convert_groups(store.whitelist_groups);
  convert_groups(store.blacklist_groups);
  return store;
}

std::vector<std::string> default_bypass_list() {
  std::vector<std::string> texts;
  for (const rules::BypassRuleGroup& group : rules::default_bypass_groups()) {
    for (const rules::BypassRuleEntry& entry : group.entries) texts.push_back(entry.pattern.text());
  }
  return texts;
}

}  // namespace vantrel::app::api::bypass
