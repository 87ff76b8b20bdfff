#include "rules/builtin_rule.hpp"

#include <gtest/gtest.h>

#include "platform/app_config.hpp"
#include "support/json_helpers.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;
using testing_support::read;

ForwardRuleConfig user_rule(std::string id) {
  ForwardRuleConfig r;
  r.id = std::move(id);
  r.description = "user " + r.id;
  r.enabled = true;
  return r;
}

std::vector<std::string> ids(const std::vector<ForwardRuleConfig>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

TEST(BuiltinRuleTest, TheRuleServesTheCheckPageDirectory) {
  const auto rules = builtin_kelvoran_rule({}, "/data/vantrel/kelvoran");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(json::to_json(rules.front()),
            R"({"id":"builtin-kelvoran-local","description":"kelvoran.vantrel.test intercept","enabled":true,)"
            R"("builtin":true,"stopAfterMatched":true,"match":{"domain":{"type":"exact","value":"kelvoran.vantrel.test"},)"
            R"("domains":null,"originProtocol":"all","port":null,"path":null,"query":null,"method":null,"headers":null},)"
            R"("responseFilter":null,"actions":[{"type":"forward","id":null,"enabled":null,"subType":"local_dir",)"
            R"("target":null,"filePath":"/data/vantrel/kelvoran","mimeType":null,"content":null,"headers":null,)"
            R"("statusCode":200,"missingStatusCode":404,"followRedirects":null,"timeoutMs":null,"protocol":null}]})");
  // Path bytes that are not UTF-8 become U+FFFD in the rule's text.
  const auto odd = builtin_kelvoran_rule({}, std::filesystem::path("/data/\xff/kelvoran"));
  EXPECT_EQ(std::get<RuleActionConfig::Forward>(odd.front().actions.front()).file_path, "/data/\uFFFD/kelvoran");
}

TEST(BuiltinRuleTest, MergedFirstAndOnlyOnce) {
  struct Case {
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  const std::string builtin(kBuiltinRuleId);
  const Case cases[] = {
      {{}, {builtin}},
      {{"a", "b", "c"}, {builtin, "a", "b", "c"}},
      {{"a", builtin, "b", builtin}, {builtin, "a", "b"}},
      // Only the exact id is claimed.
      {{"Builtin-Kelvoran-Local", "builtin-kelvoran-local "}, {builtin, "Builtin-Kelvoran-Local", "builtin-kelvoran-local "}},
  };
  for (const auto& c : cases) {
    std::vector<ForwardRuleConfig> rules;
    for (const auto& id : c.input) rules.push_back(user_rule(id));
    const auto merged = builtin_kelvoran_rule(rules, "/d/kelvoran");
    EXPECT_EQ(ids(merged), c.expected);
    EXPECT_TRUE(merged.front().builtin);
    // The user's rule with the built-in id is replaced, not kept.
    EXPECT_EQ(merged.front().description, "kelvoran.vantrel.test intercept");
    EXPECT_EQ(builtin_kelvoran_rule(merged, "/d/kelvoran"), merged) << "applying twice changes nothing";
  }
}

TEST(BuiltinRuleTest, DirectoryComesFromTheApplicationBaseDirectory) {
  const auto expected =
      platform::expand_home_path(platform::global_app_config().directories.base_dir) / "kelvoran";
  const auto rules = builtin_kelvoran_rule({user_rule("a")});
  ASSERT_EQ(ids(rules), (std::vector<std::string>{std::string(kBuiltinRuleId), "a"}));
  const auto& serve = std::get<RuleActionConfig::Forward>(rules.front().actions.front());
  EXPECT_EQ(serve.file_path, expected.string());
  EXPECT_FALSE(serve.file_path->starts_with("~"));
}

std::vector<RuleActionConfig> actions(std::string_view json_array) {
  return read<std::vector<RuleActionConfig>>(json_array);
}

TEST(ValidateDnsActionsTest, Table) {
  struct Case {
    const char* actions;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {R"([])", nullptr},
      {R"([{"type":"modify_request"}])", nullptr},
      {R"([{"type":"dns_resolve"},{"type":"modify_request"}])", nullptr},
      {R"([{"type":"modify_request"},{"type":"dns_resolve"}])", "DNS 动作只能出现在动作管道的第一项"},
      // The actions that choose the destination come before the DNS action in
      // the pipeline: as the editor sends them and as they are stored.
      {R"([{"type":"dns_resolve","ip":"127.0.0.1"},{"type":"forward","subType":"service","target":"http://a.test"}])",
       nullptr},
      {R"([{"type":"forward","subType":"service","target":"http://a.test"},{"type":"dns_resolve","ip":"127.0.0.1"}])",
       nullptr},
      {R"([{"type":"forward","subType":"local_file"},{"type":"dns_resolve"},{"type":"modify_request"}])", nullptr},
      {R"([{"type":"reject","status":403},{"type":"dns_resolve"}])", nullptr},
      {R"([{"type":"forward","subType":"service"},{"type":"modify_request"},{"type":"dns_resolve"}])",
       "DNS 动作只能出现在动作管道的第一项"},
      {R"([{"type":"select_upstream_proxy","proxyType":"Http","host":"p","port":1},{"type":"dns_resolve"}])",
       "DNS 动作只能出现在动作管道的第一项"},
      {R"([{"type":"dns_resolve"},{"type":"dns_resolve","mode":"custom","ip":"1.2.3.4"}])",
       "每条规则最多只能配置一个 DNS 动作"},
      {R"([{"type":"dns_resolve","enabled":true},{"type":"dns_resolve","enabled":null}])",
       "每条规则最多只能配置一个 DNS 动作"},
      {R"([{"type":"dns_resolve"},{"type":"dns_resolve","enabled":false}])", nullptr},
      // A disabled DNS action in the first place satisfies the position check.
      {R"([{"type":"dns_resolve","enabled":false},{"type":"dns_resolve"}])", nullptr},
      {R"([{"type":"modify_request"},{"type":"dns_resolve","enabled":false}])", nullptr},
      {R"([{"type":"dns_resolve","mode":"custom"}])", "自定义 DNS 动作必须填写 IP"},
      {R"([{"type":"dns_resolve","mode":"custom","ip":""}])", "自定义 DNS 动作必须填写 IP"},
      {R"([{"type":"dns_resolve","mode":"custom","ip":" \t\u3000"}])", "自定义 DNS 动作必须填写 IP"},
      {R"([{"type":"dns_resolve","mode":"custom","ip":" 10.0.0.1 "}])", nullptr},
      {R"([{"type":"dns_resolve","mode":"default","ip":"10.0.0.1"}])", nullptr},
      {R"([{"type":"dns_resolve","mode":"custom","enabled":false}])", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = validate_dns_actions(actions(c.actions));
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.actions << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.actions;
      EXPECT_EQ(r.error().kind(), utils::ProxyError::Kind::InvalidConfig) << c.actions;
      EXPECT_EQ(r.error().to_string(), std::string("Invalid configuration: ") + c.error) << c.actions;
    }
  }
}

TEST(IsNonBlankTest, Table) {
  struct Case {
    bool flag;
    std::optional<std::string> text;
    bool expected;
  };
  const Case cases[] = {
      {true, std::nullopt, true}, {true, "", true},       {false, std::nullopt, false}, {false, "", false},
      {false, " \t\n", false},    {false, "\u3000", false}, {false, " x ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_non_blank(c.flag, c.text), c.expected) << c.flag << " " << c.text.value_or("<none>");
  }
}

}  // namespace
}  // namespace vantrel::rules
