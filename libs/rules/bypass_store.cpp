#include "rules/bypass_store.hpp"

#include <array>
#include <string_view>

namespace vantrel::rules {

namespace {

// The service domains of the Debian/Ubuntu/GNOME desktop this build targets, one
// per kind of service: the vendor, the operating system, package updates,
// accounts, the network connectivity check (NetworkManager's nmcheck.gnome.org),
// the software store's search, and the office suite.
constexpr std::array<std::string_view, 7> kSystemServiceDomains = {
    "*.canonical.com", "*.ubuntu.com", "*.debian.org", "*.launchpad.net",
    "*.gnome.org",     "*.snapcraft.io", "*.libreoffice.org",
};

// Default entries keep their literal text; the shape alone gives the kind.
void add_literal(std::vector<BypassRuleEntry>& entries, std::string text) {
  entries.push_back({DomainPattern::classify(std::move(text)), true});
}

std::vector<DomainPattern> collect(const std::vector<BypassRuleGroup>& groups) {
  std::vector<DomainPattern> patterns;
  for (const auto& group : groups) {
    if (!group.enabled) continue;
    for (const auto& entry : group.entries) {
      if (entry.enabled) patterns.push_back(entry.pattern);
    }
  }
  return patterns;
}

std::vector<BypassRuleGroup> custom_group(const std::vector<DomainPattern>& patterns) {
  std::vector<BypassRuleEntry> entries;
  entries.reserve(patterns.size());
  for (const auto& p : patterns) entries.push_back({p, true});
  std::vector<BypassRuleGroup> groups;
  groups.push_back(BypassRuleGroup::make("custom", "Custom", false, std::move(entries)));
  return groups;
}

}  // namespace

BypassRuleGroup BypassRuleGroup::make(std::string id, std::string name, bool system,
                                      std::vector<BypassRuleEntry> entries) {
  return BypassRuleGroup{std::move(id), std::move(name), true, system, std::move(entries)};
}

BypassMode BypassRuleStore::to_bypass_mode() const {
  switch (mode) {
    case BypassListMode::Disabled: return BypassMode::Disabled{};
    case BypassListMode::Whitelist: return BypassMode::Whitelist{{collect(whitelist_groups)}};
    case BypassListMode::Blacklist: return BypassMode::Blacklist{{collect(blacklist_groups)}};
  }
  return BypassMode::Disabled{};
}

BypassRuleStore BypassRuleStore::default_store() {
  return BypassRuleStore{BypassListMode::Blacklist, {}, default_bypass_groups()};
}

std::vector<BypassRuleGroup> default_bypass_groups() {
  std::vector<BypassRuleEntry> local;
  for (const char* text : {"localhost", "127.0.0.1", "::1", "*.local", "10.*.*.*"}) add_literal(local, text);
  for (int octet = 16; octet <= 31; ++octet) add_literal(local, "172." + std::to_string(octet) + ".*.*");
  add_literal(local, "192.168.*.*");

  std::vector<BypassRuleEntry> services;
  for (auto domain : kSystemServiceDomains) add_literal(services, std::string(domain));

  std::vector<BypassRuleGroup> groups;
  groups.push_back(BypassRuleGroup::make("system-local", "Local & LAN", true, std::move(local)));
  groups.push_back(BypassRuleGroup::make("system-services", "System Services", true, std::move(services)));
  return groups;
}

void bypass_store_from_list(BypassRuleStore& store, const BypassMode& mode) {
  store.mode = mode.list_mode();
  if (const auto* w = std::get_if<BypassMode::Whitelist>(&mode)) store.whitelist_groups = custom_group(w->value);
  if (const auto* b = std::get_if<BypassMode::Blacklist>(&mode)) store.blacklist_groups = custom_group(b->value);
}

}  // namespace vantrel::rules
