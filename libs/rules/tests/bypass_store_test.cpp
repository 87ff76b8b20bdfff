#include "rules/bypass_store.hpp"

#include <gtest/gtest.h>

#include "support/json_helpers.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;
using testing_support::read;
using testing_support::read_error;

BypassRuleEntry entry(DomainPattern p, bool enabled = true) { return {std::move(p), enabled}; }

std::vector<std::string> texts(const BypassMode& mode) {
  std::vector<std::string> out;
  if (const auto* list = mode.patterns()) {
    for (const auto& p : *list) out.push_back(p.text());
  }
  return out;
}

TEST(DefaultBypassGroupsTest, TwoSystemGroupsWithLiteralEntries) {
  const auto groups = default_bypass_groups();
  ASSERT_EQ(groups.size(), 2u);
  const auto& local = groups[0];
  const auto& services = groups[1];
  EXPECT_EQ(local.id, "system-local");
  EXPECT_EQ(local.name, "Local & LAN");
  EXPECT_EQ(services.id, "system-services");
  EXPECT_EQ(services.name, "System Services");
  for (const auto& g : groups) {
    EXPECT_TRUE(g.enabled && g.system) << g.id;
    for (const auto& e : g.entries) EXPECT_TRUE(e.enabled) << e.pattern.text();
  }

  std::vector<DomainPattern> expected{DomainPattern::exact("localhost"), DomainPattern::exact("127.0.0.1"),
                                      DomainPattern::exact("::1"), DomainPattern::wildcard("*.local"),
                                      DomainPattern::wildcard("10.*.*.*")};
  for (int octet = 16; octet <= 31; ++octet) {
    expected.push_back(DomainPattern::wildcard("172." + std::to_string(octet) + ".*.*"));
  }
  expected.push_back(DomainPattern::wildcard("192.168.*.*"));
  ASSERT_EQ(local.entries.size(), 22u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(local.entries[i].pattern, expected[i]) << i;

  ASSERT_EQ(services.entries.size(), 7u);
  for (const auto& e : services.entries) {
    EXPECT_TRUE(std::holds_alternative<DomainPattern::Wildcard>(e.pattern)) << e.pattern.text();
    EXPECT_TRUE(e.pattern.text().starts_with("*.")) << e.pattern.text();
    EXPECT_FALSE(e.pattern.matches(e.pattern.text().substr(2))) << "the bare domain stays intercepted";
  }
}

TEST(BypassRuleStoreTest, DefaultStoreBlacklistsLocalAndServices) {
  auto store = BypassRuleStore::default_store();
  EXPECT_EQ(store.mode, BypassListMode::Blacklist);
  EXPECT_TRUE(store.whitelist_groups.empty());
  const auto mode = store.to_bypass_mode();
  ASSERT_TRUE(std::holds_alternative<BypassMode::Blacklist>(mode));
  ASSERT_EQ(texts(mode).size(), 29u);
  EXPECT_EQ(texts(mode).front(), "localhost");

  const BypassState state(mode);
  for (const char* host : {"localhost:3000", "[::1]:8080", "printer.local", "10.2.3.4", "172.20.0.1", "192.168.1.1"}) {
    EXPECT_TRUE(should_bypass_host(state, host)) << host;
  }
  for (const char* host : {"example.test", "172.32.0.1", "11.0.0.1"}) EXPECT_FALSE(should_bypass_host(state, host)) << host;

  store.blacklist_groups[1].enabled = false;
  EXPECT_EQ(texts(store.to_bypass_mode()).size(), 22u);
}

TEST(BypassRuleStoreTest, ToBypassModeCollectsTheActiveListOnly) {
  BypassRuleStore store;
  store.whitelist_groups = {
      BypassRuleGroup::make("w1", "W1", false,
                            {entry(DomainPattern::exact("a.test")), entry(DomainPattern::exact("off.test"), false),
                             entry(DomainPattern::wildcard("*.b.test"))}),
      BypassRuleGroup{"w2", "W2", false, false, {entry(DomainPattern::exact("group-off.test"))}},
      BypassRuleGroup::make("w3", "W3", true, {entry(DomainPattern::exact("a.test"))}),
  };
  store.blacklist_groups = {BypassRuleGroup::make("b1", "B1", false, {entry(DomainPattern::exact("c.test"))})};

  struct Case {
    BypassListMode mode;
    BypassListMode expected_mode;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {BypassListMode::Disabled, BypassListMode::Disabled, {}},
      // Group order, entry order, duplicates kept; the system flag plays no part.
      {BypassListMode::Whitelist, BypassListMode::Whitelist, {"a.test", "*.b.test", "a.test"}},
      {BypassListMode::Blacklist, BypassListMode::Blacklist, {"c.test"}},
  };
  for (const auto& c : cases) {
    store.mode = c.mode;
    const auto mode = store.to_bypass_mode();
    EXPECT_EQ(mode.list_mode(), c.expected_mode);
    EXPECT_EQ(texts(mode), c.expected);
  }
  // Disabled bypasses nothing, however full the lists are.
  store.mode = BypassListMode::Disabled;
  EXPECT_FALSE(should_bypass_host(BypassState(store.to_bypass_mode()), "c.test"));
}

TEST(BypassRuleStoreTest, StoreFromListReplacesOnlyTheActiveList) {
  const auto two = std::vector<DomainPattern>{DomainPattern::exact("a.test"), DomainPattern::wildcard("*.b.test")};
  const auto custom = BypassRuleGroup{"custom", "Custom", true, false, {entry(two[0]), entry(two[1])}};
  const auto defaults = BypassRuleStore::default_store();
  const std::vector<BypassRuleGroup> old_white{BypassRuleGroup::make("w", "W", false, {})};

  struct Case {
    BypassMode mode;
    BypassRuleStore expected;
  };
  const Case cases[] = {
      {BypassMode::Disabled{}, {BypassListMode::Disabled, old_white, defaults.blacklist_groups}},
      {BypassMode::Blacklist{{two}}, {BypassListMode::Blacklist, old_white, {custom}}},
      {BypassMode::Whitelist{{two}}, {BypassListMode::Whitelist, {custom}, defaults.blacklist_groups}},
      {BypassMode::Whitelist{{}},
       {BypassListMode::Whitelist, {BypassRuleGroup::make("custom", "Custom", false, {})}, defaults.blacklist_groups}},
  };
  for (const auto& c : cases) {
    BypassRuleStore store = defaults;
    store.whitelist_groups = old_white;
    bypass_store_from_list(store, c.mode);
    EXPECT_EQ(store, c.expected) << json::to_json(c.mode);
    // The round trip gives the mode back.
    EXPECT_EQ(store.to_bypass_mode(), c.mode) << json::to_json(c.mode);
  }
}

TEST(BypassRuleStoreTest, JsonFormWithDefaults) {
  const BypassRuleStore empty = read<BypassRuleStore>("{}");
  EXPECT_EQ(empty, BypassRuleStore{});
  EXPECT_EQ(json::to_json(empty), R"({"mode":"Disabled","whitelistGroups":[],"blacklistGroups":[]})");
  EXPECT_EQ(read<BypassRuleStore>("[]"), BypassRuleStore{});

  BypassRuleStore store;
  store.mode = BypassListMode::Whitelist;
  store.whitelist_groups = {BypassRuleGroup{
      "custom", "Custom", false, false,
      {entry(DomainPattern::exact("a.test")), entry(DomainPattern::wildcard_suffix("*.shop.*"), false)}}};
  const std::string text = json::to_json(store);
  EXPECT_EQ(text,
            R"({"mode":"Whitelist","whitelistGroups":[{"id":"custom","name":"Custom","enabled":false,"system":false,)"
            R"("entries":[{"pattern":{"Exact":"a.test"},"enabled":true},)"
            R"({"pattern":{"WildcardSuffix":"*.shop.*"},"enabled":false}]}],"blacklistGroups":[]})");
  EXPECT_EQ(read<BypassRuleStore>(text), store);
  EXPECT_EQ(read<BypassRuleStore>(json::to_json(BypassRuleStore::default_store())), BypassRuleStore::default_store());

  // A group with only its names, an entry with only its pattern, the array forms.
  EXPECT_EQ(read<BypassRuleGroup>(R"({"id":"g","name":"G","extra":1})"), BypassRuleGroup::make("g", "G", false, {}));
  EXPECT_EQ(read<BypassRuleGroup>(R"(["g","G"])"), BypassRuleGroup::make("g", "G", false, {}));
  EXPECT_EQ(read<BypassRuleEntry>(R"({"pattern":{"Exact":"a"}})"), entry(DomainPattern::exact("a")));
  EXPECT_EQ(read<BypassRuleEntry>(R"([{"Wildcard":"*.a"},false])"), entry(DomainPattern::wildcard("*.a"), false));
}

TEST(BypassRuleStoreTest, UnreadableStores) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"mode":"whitelist"})", "unknown variant `whitelist`, expected one of `Disabled`, `Whitelist`, `Blacklist`"},
      {R"({"whitelistGroups":[{}]})", "missing field `id`"},
      {R"({"whitelistGroups":[{"id":"g"}]})", "missing field `name`"},
      {R"({"blacklistGroups":[{"id":"g","name":"G","entries":[{}]}]})", "missing field `pattern`"},
      {R"({"blacklistGroups":[{"id":"g","name":"G","entries":[{"pattern":{"Exact":"a"},"enabled":null}]}]})",
       "invalid type: null, expected a boolean"},
      {R"({"blacklistGroups":[{"id":"g","name":"G","entries":[{"pattern":"Exact"}]}]})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"blacklistGroups":[["g"]]})", "invalid length 1, expected struct BypassRuleGroup with 5 elements"},
      {R"({"blacklistGroups":[["g","G",true,false,[],1]]})", "invalid length 6, expected fewer elements in array"},
      {R"({"blacklistGroups":[{"id":"g","name":"G","entries":[[]]}]})",
       "invalid length 0, expected struct BypassRuleEntry with 2 elements"},
      {R"("Blacklist")", "invalid type: string \"Blacklist\", expected struct BypassRuleStore"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<BypassRuleStore>(c.input), c.error) << c.input;
}

}  // namespace
}  // namespace vantrel::rules
