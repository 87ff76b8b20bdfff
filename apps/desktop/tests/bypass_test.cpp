// The bypass store as the commands pass it on: every pattern re-derived from
// its text, blank ones dropped with their groups kept, flags and order kept;
// and the default groups as one list of texts.
#include "api/bypass.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::app::api::bypass {
namespace {

using rules::BypassListMode;
using rules::BypassRuleEntry;
using rules::BypassRuleGroup;
using rules::BypassRuleStore;
using rules::DomainPattern;

TEST(BypassConversionTest, EachPatternIsDerivedAnewFromItsText) {
  BypassRuleStore store;
  store.mode = BypassListMode::Blacklist;
  store.blacklist_groups = {BypassRuleGroup::make(
      "custom", "Custom", false,
      {BypassRuleEntry{DomainPattern::exact("*.corp.example"), true},   // an Exact that is a wildcard
       BypassRuleEntry{DomainPattern::exact("   "), true},              // blank: dropped
       BypassRuleEntry{DomainPattern::wildcard("*.cdn.*"), false},      // a suffix pattern, disabled
       BypassRuleEntry{DomainPattern::wildcard("LocalHost"), true}})};  // no star: exact, normalised
  store.whitelist_groups = {BypassRuleGroup::make("empty", "Empty", true, {})};

  const BypassRuleStore converted = convert_bypass_rule_store(store);
  EXPECT_EQ(converted.mode, BypassListMode::Blacklist);
  ASSERT_EQ(converted.whitelist_groups.size(), 1u);
  EXPECT_TRUE(converted.whitelist_groups[0].entries.empty());
  EXPECT_TRUE(converted.whitelist_groups[0].system);
  ASSERT_EQ(converted.blacklist_groups.size(), 1u);
  const auto& entries = converted.blacklist_groups[0].entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<DomainPattern::Wildcard>(entries[0].pattern));
  EXPECT_EQ(entries[0].pattern.text(), "*.corp.example");
  EXPECT_TRUE(std::holds_alternative<DomainPattern::WildcardSuffix>(entries[1].pattern));
  EXPECT_FALSE(entries[1].enabled);
  EXPECT_TRUE(std::holds_alternative<DomainPattern::Exact>(entries[2].pattern));
  EXPECT_EQ(entries[2].pattern, *DomainPattern::parse("LocalHost"));
}

TEST(BypassConversionTest, AGroupThatLosesEveryEntryStays) {
  BypassRuleStore store;
  store.whitelist_groups = {BypassRuleGroup::make("g", "G", false, {BypassRuleEntry{DomainPattern::exact(""), true}})};
  const BypassRuleStore converted = convert_bypass_rule_store(store);
  ASSERT_EQ(converted.whitelist_groups.size(), 1u);
  EXPECT_EQ(converted.whitelist_groups[0].id, "g");
  EXPECT_TRUE(converted.whitelist_groups[0].entries.empty());
}

TEST(BypassConversionTest, TheDefaultListIsEveryDefaultEntryInOrder) {
  std::vector<std::string> expected;
  for (const auto& group : rules::default_bypass_groups()) {
    for (const auto& entry : group.entries) expected.push_back(entry.pattern.text());
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(default_bypass_list(), expected);
}

}  // namespace
}  // namespace vantrel::app::api::bypass
