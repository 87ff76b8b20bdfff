#include "core/config_document.hpp"

#include <gtest/gtest.h>

#include "rules/bypass_store.hpp"
#include "rules/forward_config.hpp"
#include "rules/proxy.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"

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
  StoredSections doc;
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
  StoredSections doc;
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
  StoredSections doc;
  doc.forward_rules = j(R"([{"id":"r1","enabled":true,"score":1.5}])");
  doc.rule_settings = j(R"({"enableLogging":true})");
  auto back = json::from_value<StoredSections>(j(serialize_document(doc)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, doc);
}

using testing_support::FakeSecrets;

using ForwardRules = std::vector<rules::ForwardRuleConfig>;

TEST(ConfigDocumentTest, ASectionThatDoesNotReadIsSavedBackVerbatim) {
  // One action with a word this program does not know.
  const std::string rules_text =
      R"([{"id":"r1","description":"d","enabled":true,"actions":[{"type":"teleport","to":"mars"}],"x":[1,{}]}])";
  const auto file = j(R"({"proxyConfig":{"a":1},"forwardRules":)" + rules_text +
                      R"(,"ruleSettings":{"enableLogging":false}})");
  StoredSections doc;
  testing_support::LogCapture logs;
  auto forward = load_section<ForwardRules>(doc, file, ConfigSection::ForwardRules);
  ASSERT_FALSE(forward);
  const std::string error = forward.error().to_string();
  EXPECT_TRUE(error.starts_with("Failed to load configuration: Failed to deserialize 'forwardRules': unknown variant "
                                "`teleport`, expected one of "))
      << error;
  EXPECT_TRUE(doc.is_held(ConfigSection::ForwardRules));
  // One warning naming the section and the reader's text.
  ASSERT_EQ(logs.lines().size(), 1u) << logs.joined();
  EXPECT_EQ(logs.lines()[0],
            "WARNING vantrel_core::config_store: Failed to deserialize forward rules from store: " + error +
                ". Using empty list.");

  auto settings = load_section<rules::RuleEngineSettings>(doc, file, ConfigSection::RuleSettings);
  ASSERT_TRUE(settings && *settings);
  EXPECT_FALSE((*settings)->enable_logging);
  // Absent: none, no warning.
  EXPECT_EQ(load_section<rules::BypassRuleStore>(doc, file, ConfigSection::BypassRules).value(), std::nullopt);
  EXPECT_EQ(logs.lines().size(), 1u);

  // The save writes the defaults used in memory for every section but the held one.
  EXPECT_EQ(save_section(doc, ConfigSection::ForwardRules, ForwardRules{}).value(), false);
  EXPECT_EQ(save_section(doc, ConfigSection::RuleSettings, rules::RuleEngineSettings{true}).value(), true);
  std::string saved = serialize_document(doc);
  EXPECT_NE(saved.find(R"("forwardRules":)" + rules_text + ","), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("ruleSettings":{"enableLogging":true})"), std::string::npos) << saved;
  // Again after a reload of what was saved: still held, still the same bytes.
  StoredSections reloaded;
  EXPECT_FALSE(load_section<ForwardRules>(reloaded, j(saved), ConfigSection::ForwardRules));
  EXPECT_EQ(save_section(reloaded, ConfigSection::ForwardRules, ForwardRules{}).value(), false);
  EXPECT_NE(serialize_document(reloaded).find(R"("forwardRules":)" + rules_text + ","), std::string::npos);

  // The user sets the section anew: it is written, and saves write it from then on.
  rules::ForwardRuleConfig rule;
  rule.id = "r2";
  ASSERT_TRUE(set_section(doc, ConfigSection::ForwardRules, ForwardRules{rule}));
  EXPECT_FALSE(doc.is_held(ConfigSection::ForwardRules));
  EXPECT_EQ(save_section(doc, ConfigSection::ForwardRules, ForwardRules{}).value(), true);
  EXPECT_EQ(json::to_json(doc.forward_rules), "[]");
}

TEST(ConfigDocumentTest, DownstreamRulesFallBackToTheOlderForm) {
  const FakeSecrets secrets;
  StoredSections doc;
  testing_support::LogCapture logs;
  // The older form: the warning, then the converted section, which a save writes in the current form.
  const auto legacy_file = j(R"({"downstreamRules":{"mode":{"Whitelist":[{"Exact":"a.test"}]},"proxy":)"
                             R"({"proxy_type":"Http","host":"h","port":1,"auth":["u","sealed:p"],"tls_insecure":false}}})");
  auto legacy = load_downstream_rules(doc, legacy_file, &secrets);
  ASSERT_TRUE(legacy && *legacy) << (legacy ? "" : legacy.error().to_string());
  EXPECT_EQ((*legacy)->mode, rules::BypassListMode::Whitelist);
  EXPECT_EQ((*legacy)->whitelist, std::vector<rules::DomainPattern>{rules::DomainPattern::exact("a.test")});
  EXPECT_EQ((*legacy)->proxy->auth->password, "p");
  EXPECT_FALSE(doc.is_held(ConfigSection::DownstreamRules));
  ASSERT_EQ(logs.lines().size(), 1u) << logs.joined();
  EXPECT_EQ(logs.lines()[0],
            "WARNING vantrel_core::config_store: Failed to deserialize downstream rules from store: Failed to load "
            "configuration: Failed to deserialize 'downstreamRules': invalid type: sequence, expected unit. "
            "Attempting legacy schema.");
  ASSERT_TRUE(save_section(doc, ConfigSection::DownstreamRules, **legacy, &secrets).value());
  EXPECT_EQ(json::to_json(doc.downstream_rules),
            R"({"mode":"Whitelist","whitelist":[{"Exact":"a.test"}],"blacklist":[],"proxy":{"proxy_type":"Http",)"
            R"("host":"h","port":1,"auth":{"username":"u","password":"sealed:p"},"tls_insecure":false,)"
            R"("force_downstream_dns":false,"enabled":false}})");

  // Neither form reads: held with the current form's error, no second warning.
  logs.clear();
  const std::string bad = R"({"mode":"Whitelist","proxy":{"proxy_type":"Http","host":"h","port":70000}})";
  auto failed = load_downstream_rules(doc, j(R"({"downstreamRules":)" + bad + "}"), &secrets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Failed to load configuration: Failed to deserialize 'downstreamRules': invalid value: integer `70000`, "
            "expected u16");
  EXPECT_EQ(logs.lines().size(), 1u) << logs.joined();
  EXPECT_TRUE(doc.is_held(ConfigSection::DownstreamRules));
  EXPECT_FALSE(save_section(doc, ConfigSection::DownstreamRules, rules::DownstreamRuleStore{}).value());
  EXPECT_EQ(json::to_json(doc.downstream_rules), bad);

  // The current form; absent is none.
  auto current = load_downstream_rules(doc, j(R"({"downstreamRules":{"mode":"Blacklist"}})"));
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->mode, rules::BypassListMode::Blacklist);
  EXPECT_FALSE(doc.is_held(ConfigSection::DownstreamRules));
  EXPECT_EQ(load_downstream_rules(doc, j("{}")).value(), std::nullopt);
}

TEST(ConfigDocumentTest, SecretsTravelWithTheStoredDocumentOnly) {
  const FakeSecrets secrets;
  StoredSections doc;
  rules::DownstreamRuleStore store;
  store.proxy = rules::DownstreamConfig{rules::ProxyType::Https, "h", 1, rules::ProxyAuth{"u", "pw"}, true, false, true};
  ASSERT_TRUE(set_section(doc, ConfigSection::DownstreamRules, store, &secrets));
  const std::string stored = serialize_document(doc);
  EXPECT_NE(stored.find(R"("password":"sealed:wp")"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(R"("pw")"), std::string::npos);
  EXPECT_EQ(section_as<rules::DownstreamRuleStore>(doc, ConfigSection::DownstreamRules, &secrets).value(), store);
  // Without a protector the section reads the stored text as it stands.
  EXPECT_EQ(section_as<rules::DownstreamRuleStore>(doc, ConfigSection::DownstreamRules).value().proxy->auth->password,
            "sealed:wp");
  ASSERT_TRUE(set_section(doc, ConfigSection::DownstreamRules, store));
  EXPECT_NE(serialize_document(doc).find(R"("password":"pw")"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::core
