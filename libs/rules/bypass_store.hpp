// The stored bypass list (`bypassRules` of the configuration document): a mode
// and two independent lists of named groups of patterns, which the user edits,
// and its conversions to and from the flat runtime mode the engines test.
#pragma once

#include <string>
#include <vector>

#include "rules/bypass.hpp"
#include "utils/json/record.hpp"

namespace vantrel::rules {

struct BypassRuleEntry {
  DomainPattern pattern;
  // A disabled entry stays in its group but is not used.
  bool enabled = true;

  friend bool operator==(const BypassRuleEntry&, const BypassRuleEntry&) = default;
};
constexpr auto describe(utils::json::Tag<BypassRuleEntry>) {
  namespace json = utils::json;
  return json::record<BypassRuleEntry>("BypassRuleEntry", json::required("pattern", &BypassRuleEntry::pattern),
                                       json::defaulted("enabled", &BypassRuleEntry::enabled, true));
}

struct BypassRuleGroup {
  // "system-local", "system-services", "custom" or one the user interface chose.
  std::string id;
  std::string name;
  // A disabled group contributes no pattern.
  bool enabled = true;
  // Marks the built-in groups; plays no part in matching.
  bool system = false;
  std::vector<BypassRuleEntry> entries;

  // An enabled group.
  static BypassRuleGroup make(std::string id, std::string name, bool system, std::vector<BypassRuleEntry> entries);

  friend bool operator==(const BypassRuleGroup&, const BypassRuleGroup&) = default;
};
constexpr auto describe(utils::json::Tag<BypassRuleGroup>) {
  namespace json = utils::json;
  using G = BypassRuleGroup;
  return json::record<G>("BypassRuleGroup", json::required("id", &G::id), json::required("name", &G::name),
                         json::defaulted("enabled", &G::enabled, true), json::defaulted("system", &G::system, false),
                         json::defaulted("entries", &G::entries));
}

// A value-initialised store is what an empty object reads as (disabled, no
// groups); the store used when none was saved is default_store().
struct BypassRuleStore {
  BypassListMode mode = BypassListMode::Disabled;
  // Only the list of the active mode counts; both are kept whatever the mode.
  std::vector<BypassRuleGroup> whitelist_groups;
  std::vector<BypassRuleGroup> blacklist_groups;

  // The runtime form: the enabled entries of the enabled groups of the active
  // list, in order.
  BypassMode to_bypass_mode() const;

  // Blacklist mode with the default groups, no whitelist groups.
  static BypassRuleStore default_store();

  friend bool operator==(const BypassRuleStore&, const BypassRuleStore&) = default;
};
constexpr auto describe(utils::json::Tag<BypassRuleStore>) {
  namespace json = utils::json;
  using S = BypassRuleStore;
  return json::record<S>("BypassRuleStore", json::defaulted("mode", &S::mode, BypassListMode::Disabled),
                         json::defaulted("whitelistGroups", &S::whitelist_groups),
                         json::defaulted("blacklistGroups", &S::blacklist_groups));
}

// "system-local" (loopback and the private networks) and "system-services"
// (the desktop vendor's service domains), both enabled and marked system.
std::vector<BypassRuleGroup> default_bypass_groups();

// Updates a stored list from a runtime mode: disabled keeps both group lists;
// otherwise the active list becomes one "custom" group holding the patterns.
void bypass_store_from_list(BypassRuleStore& store, const BypassMode& mode);

}  // namespace vantrel::rules
