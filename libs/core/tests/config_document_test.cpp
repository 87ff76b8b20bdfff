#include "core/config_document.hpp"

#include <gtest/gtest.h>

#include "support/json_helpers.hpp"

namespace vantrel::core {
namespace {

using testing_support::j;

// A section record as later work plugs one in: described once, written by its
// own codec, no change to the root.
struct TestSpeedLimit {
  std::uint32_t max = 0;
  std::optional<std::uint32_t> burst;
  friend bool operator==(const TestSpeedLimit&, const TestSpeedLimit&) = default;
};
constexpr auto describe(json::Tag<TestSpeedLimit>) {
  return json::record<TestSpeedLimit>("TestSpeedLimit", json::required("max", &TestSpeedLimit::max),
                                      json::optional("burst", &TestSpeedLimit::burst));
}
struct TestRateLimits {
  std::optional<TestSpeedLimit> request_speed;
  std::optional<TestSpeedLimit> response_speed;
  friend bool operator==(const TestRateLimits&, const TestRateLimits&) = default;
};
constexpr auto describe(json::Tag<TestRateLimits>) {
  return json::record<TestRateLimits>("TestRateLimits", json::optional("requestSpeed", &TestRateLimits::request_speed),
                                      json::optional("responseSpeed", &TestRateLimits::response_speed));
}

TEST(ConfigDocumentTest, SectionKeysInOrder) {
  std::string keys;
  for (auto s : kConfigSections) {
    keys += section_key(s);
    keys += ' ';
  }
  EXPECT_EQ(keys, "proxyConfig forwardRules bypassRules downstreamRules dnsConfigs rateLimits ruleSettings ");
}

TEST(ConfigDocumentTest, RootWritesSevenSectionsInOrder) {
  VantrelDatStore doc;
  EXPECT_EQ(serialize_document(doc),
            R"({"proxyConfig":null,"forwardRules":null,"bypassRules":null,"downstreamRules":null,)"
            R"("dnsConfigs":null,"rateLimits":null,"ruleSettings":null})");

  // Sections keep their own key order, numbers keep their kind, strings are escaped.
  doc.proxy_config = j(R"({"proxy_host":"0.0.0.0","proxy_port":8800,"body_size_limit":18446744073709551615,)"
                       R"("dns_config":{"cache_ttl":300,"hosts":{},"custom_servers":[]},"ratio":8800.0})");
  doc.forward_rules = json::Value::array();
  doc.bypass_rules = j(R"({"name":"a\"\u0001\u00e9"})");
  doc.downstream_rules = j(R"({"mode":"Disabled"})");
  doc.dns_configs = j(R"({"defaultEnvironment":"prod","environments":{},"globalHosts":{}})");
  ASSERT_TRUE(set_section(doc, ConfigSection::RateLimits, TestRateLimits{}));
  doc.rule_settings = j(R"({"enableLogging":true})");
  EXPECT_EQ(serialize_document(doc),
            R"({"proxyConfig":{"proxy_host":"0.0.0.0","proxy_port":8800,"body_size_limit":18446744073709551615,)"
            R"("dns_config":{"cache_ttl":300,"hosts":{},"custom_servers":[]},"ratio":8800.0},"forwardRules":[],)"
            "\"bypassRules\":{\"name\":\"a\\\"\\u0001\xc3\xa9\"},"
            R"("downstreamRules":{"mode":"Disabled"},"dnsConfigs":{"defaultEnvironment":"prod","environments":{},)"
            R"("globalHosts":{}},"rateLimits":{"requestSpeed":null,"responseSpeed":null},)"
            R"("ruleSettings":{"enableLogging":true}})");
}

TEST(ConfigDocumentTest, TypedSectionsPlugInThroughTheSeam) {
  VantrelDatStore doc;
  const TestRateLimits limits{TestSpeedLimit{4294967295u, std::nullopt}, TestSpeedLimit{1, 2}};
  ASSERT_TRUE(set_section(doc, ConfigSection::RateLimits, limits));
  EXPECT_EQ(json::to_json(doc.rate_limits),
            R"({"requestSpeed":{"max":4294967295,"burst":null},"responseSpeed":{"max":1,"burst":2}})");
  EXPECT_EQ(section_as<TestRateLimits>(doc, ConfigSection::RateLimits).value(), limits);
  // A section that its reader rejects fails to load with the section's key and
  // the reader's text; the other sections are untouched.
  doc.rule_settings = j(R"({"requestSpeed":{"max":-1}})");
  const auto rejected = section_as<TestRateLimits>(doc, ConfigSection::RuleSettings);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().kind(), utils::ProxyError::Kind::ConfigLoadFailed);
  EXPECT_EQ(rejected.error().to_string(),
            "Failed to load configuration: Failed to deserialize 'ruleSettings': invalid value: integer `-1`, "
            "expected u32");
  EXPECT_TRUE(section_as<TestRateLimits>(doc, ConfigSection::RateLimits));
}

TEST(ConfigDocumentTest, FindSectionInParsedFile) {
  const auto file = j(R"({"extra":1,"ruleSettings":{"enableLogging":false},"proxyConfig":null})");
  const auto* rules = find_section(file, ConfigSection::RuleSettings);
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(json::to_json(*rules), R"({"enableLogging":false})");
  // Present as null is not the same as absent: the store warns about the first only.
  ASSERT_NE(find_section(file, ConfigSection::ProxyConfig), nullptr);
  EXPECT_TRUE(find_section(file, ConfigSection::ProxyConfig)->is_null());
  EXPECT_EQ(find_section(file, ConfigSection::ForwardRules), nullptr);
  EXPECT_EQ(find_section(j("[1]"), ConfigSection::ProxyConfig), nullptr);
  EXPECT_EQ(find_section(j(R"("proxyConfig")"), ConfigSection::ProxyConfig), nullptr);
}

TEST(ConfigDocumentTest, ReadsBackWhatItWrites) {
  VantrelDatStore doc;
  doc.forward_rules = j(R"([{"id":"r1","enabled":true,"score":1.5}])");
  doc.rule_settings = j(R"({"enableLogging":true})");
  auto back = json::from_value<VantrelDatStore>(j(serialize_document(doc)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, doc);
}

}  // namespace
}  // namespace vantrel::core
