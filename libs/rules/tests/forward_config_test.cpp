#include "rules/forward_config.hpp"

#include <gtest/gtest.h>

#include "support/json_helpers.hpp"

#include <set>

#include "utils/json/parse.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;

using testing_support::j;
using testing_support::read;
using testing_support::read_error;

// Reads `input`, writes it back and expects `written`; reading that again gives
// the same value.
template <class T>
void expect_round_trip(std::string_view input, std::string_view written) {
  const T value = read<T>(input);
  EXPECT_EQ(json::to_json(value), written) << input;
  EXPECT_EQ(read<T>(written), value) << written;
}

TEST(DelayMsConfigTest, ReadsFixedBeforeRange) {
  struct Case {
    const char* input;
    const char* result;  // the written form, or the error text
  };
  const Case cases[] = {
      {"250", "250"},
      {"0", "0"},
      {"4294967295", "4294967295"},
      {R"({"min":100,"max":200,"note":1})", R"({"min":100,"max":200})"},
      {R"([5,6])", R"({"min":5,"max":6})"},
      {R"({"max":200,"min":300})", R"({"min":300,"max":200})"},
      {"4294967296", "data did not match any variant of untagged enum DelayMsConfig"},
      {"-1", "data did not match any variant of untagged enum DelayMsConfig"},
      {"250.0", "data did not match any variant of untagged enum DelayMsConfig"},
      {R"("250")", "data did not match any variant of untagged enum DelayMsConfig"},
      {"null", "data did not match any variant of untagged enum DelayMsConfig"},
      {R"({"min":100})", "data did not match any variant of untagged enum DelayMsConfig"},
  };
  for (const auto& c : cases) {
    auto r = json::from_value<DelayMsConfig>(j(c.input));
    EXPECT_EQ(r ? json::to_json(*r) : r.error(), c.result) << c.input;
  }
  EXPECT_TRUE(std::holds_alternative<DelayMsConfig::Fixed>(read<DelayMsConfig>("250")));
}

TEST(DelayMsConfigTest, SampleStaysWithinInclusiveBounds) {
  EXPECT_EQ(DelayMsConfig(DelayMsConfig::Fixed{{250}}).sample_ms(), 250u);
  EXPECT_EQ(DelayMsConfig(DelayMsConfig::Range{100, 100}).sample_ms(), 100u);
  EXPECT_EQ(DelayMsConfig(DelayMsConfig::Range{4294967295u, 4294967295u}).sample_ms(), 4294967295u);

  // Both ends are reachable; bounds stored the wrong way round act as swapped.
  for (const auto range : {DelayMsConfig::Range{0, 1}, DelayMsConfig::Range{1, 0}}) {
    std::set<std::uint32_t> seen;
    const DelayMsConfig delay(range);
    for (int i = 0; i < 1000 && seen.size() < 2; ++i) seen.insert(delay.sample_ms());
    EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1}));
  }
  const DelayMsConfig reversed(DelayMsConfig::Range{300, 200});
  for (int i = 0; i < 200; ++i) {
    const auto ms = reversed.sample_ms();
    EXPECT_GE(ms, 200u);
    EXPECT_LE(ms, 300u);
  }
  const DelayMsConfig full(DelayMsConfig::Range{0, 4294967295u});
  std::set<std::uint32_t> draws;
  for (int i = 0; i < 16; ++i) draws.insert(full.sample_ms());
  EXPECT_GT(draws.size(), 1u);
}

TEST(ForwardRuleConfigTest, MinimalRuleTakesDefaultsAndWritesEveryKey) {
  const auto rule = read<ForwardRuleConfig>(R"({"id":"r1","description":"","enabled":true})");
  EXPECT_FALSE(rule.builtin);
  EXPECT_FALSE(rule.stop_after_matched);
  EXPECT_EQ(rule.match, RuleMatchConfig{});
  EXPECT_FALSE(rule.response_filter);
  EXPECT_TRUE(rule.actions.empty());
  const char* written =
      R"({"id":"r1","description":"","enabled":true,"builtin":false,"stopAfterMatched":false,)"
      R"("match":{"domain":null,"domains":null,"originProtocol":null,"port":null,"path":null,"query":null,)"
      R"("method":null,"headers":null},"responseFilter":null,"actions":[]})";
  EXPECT_EQ(json::to_json(rule), written);
  EXPECT_EQ(read<ForwardRuleConfig>(written), rule);
  // The array form: values in key order, trailing defaults left off.
  EXPECT_EQ(read<ForwardRuleConfig>(R"(["r1","",true])"), rule);
}

TEST(ForwardRuleConfigTest, FullRuleRoundTrips) {
  expect_round_trip<ForwardRuleConfig>(
      R"({"actions":[{"type":"forward","subType":"service","target":"http://b.test$1"}],"id":"r","description":"d",)"
      R"("enabled":false,"builtin":true,"stopAfterMatched":true,"match":{"domain":{"type":"exact","value":"x"},)"
      R"("domains":[{"type":"wildcard","value":"*.a.test"},{"type":"template","value":"{sub}.b.test"}],)"
      R"("originProtocol":{"https":null},"port":{"type":"list","value":[80,443]},"path":{"type":"regex","value":"^/a"},)"
      R"("query":{"q":{"type":"exists","value":""}},"method":{"type":"single","value":["GET","POST"]},)"
      R"("headers":{}},"responseFilter":{},"color":"red"})",
      R"({"id":"r","description":"d","enabled":false,"builtin":true,"stopAfterMatched":true,)"
      R"("match":{"domain":{"type":"exact","value":"x"},)"
      R"("domains":[{"type":"wildcard","value":"*.a.test"},{"type":"template","value":"{sub}.b.test"}],)"
      R"("originProtocol":"https","port":{"type":"list","value":[80,443]},"path":{"type":"regex","value":"^/a"},)"
      R"("query":{"q":{"type":"exists","value":""}},"method":{"type":"single","value":["GET","POST"]},)"
      R"("headers":{}},"responseFilter":{"logic":"and","conditions":[]},)"
      R"("actions":[{"type":"forward","id":null,"enabled":null,"subType":"service","target":"http://b.test$1",)"
      R"("filePath":null,"mimeType":null,"content":null,"headers":null,"statusCode":null,"missingStatusCode":null,)"
      R"("followRedirects":null,"timeoutMs":null,"protocol":null}]})");

  // The value's shape decides the variant, whatever `type` says.
  const auto rule = read<ForwardRuleConfig>(
      R"({"id":"r","description":"","enabled":true,"match":{"port":{"type":"list","value":[80,443]},)"
      R"("method":{"type":"list","value":"GET"},"query":{},"domains":[]}})");
  ASSERT_TRUE(rule.match.port);
  EXPECT_TRUE(std::holds_alternative<PortMatcherValueConfig::Range>(rule.match.port->value));
  EXPECT_EQ(rule.match.port->matcher_type, PortMatcherTypeConfig::List);
  ASSERT_TRUE(rule.match.method);
  EXPECT_TRUE(std::holds_alternative<MethodMatcherValueConfig::Single>(rule.match.method->value));
  // A present empty list or map differs from an absent one.
  EXPECT_EQ(rule.match.domains, std::vector<StringMatcherConfig>{});
  EXPECT_EQ(rule.match.query, StringMatcherMap{});
  EXPECT_FALSE(rule.match.headers);
}

TEST(ForwardRuleConfigTest, PortAndMethodValueShapes) {
  struct Case {
    const char* input;
    std::size_t variant;  // index, or npos for unreadable
  };
  constexpr auto kBad = std::size_t(-1);
  const Case ports[] = {{"65535", 0}, {"[8000,9000]", 1}, {"[]", 2},        {"[8080]", 2},   {"[80,443,8080]", 2},
                        {"65536", kBad}, {"-1", kBad},    {"80.0", kBad}, {R"("80")", kBad}, {"[1,70000]", kBad}};
  for (const auto& c : ports) {
    auto r = json::from_value<PortMatcherValueConfig>(j(c.input));
    if (c.variant == kBad) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), "data did not match any variant of untagged enum PortMatcherValueConfig") << c.input;
    } else {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(r->index(), c.variant) << c.input;
      EXPECT_EQ(json::to_json(*r), c.input);
    }
  }
  const Case methods[] = {{R"("GET")", 0}, {R"(["GET","POST"])", 1}, {"[]", 1}, {"5", kBad}, {R"(["GET",1])", kBad}};
  for (const auto& c : methods) {
    auto r = json::from_value<MethodMatcherValueConfig>(j(c.input));
    if (c.variant == kBad) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), "data did not match any variant of untagged enum MethodMatcherValueConfig") << c.input;
    } else {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(r->index(), c.variant) << c.input;
    }
  }
}

TEST(ForwardRuleConfigTest, UnreadableRules) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"id":"a","enabled":true})", "missing field `description`"},
      {R"({"id":"a","description":"","Enabled":true})", "missing field `enabled`"},
      {R"({"id":"a","description":"","enabled":true,"builtin":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","description":"","enabled":true,"match":null})",
       "invalid type: null, expected struct RuleMatchConfig"},
      {R"({"id":"a","description":"","enabled":true,"actions":null})", "invalid type: null, expected a sequence"},
      {R"(["a",""])", "invalid length 2, expected struct ForwardRuleConfig with 8 elements"},
      {R"(["a","",true,false,false,{},null,[],9])", "invalid length 9, expected fewer elements in array"},
      {R"({"id":"a","description":"","enabled":true,"match":{"domain":{"type":"exists"}}})", "missing field `value`"},
      {R"({"id":"a","description":"","enabled":true,"match":{"domain":{"type":"EXACT","value":""}}})",
       "unknown variant `EXACT`, expected one of `exact`, `wildcard`, `regex`, `exists`, `template`"},
      {R"({"id":"a","description":"","enabled":true,"match":{"originProtocol":"HTTPS"}})",
       "unknown variant `HTTPS`, expected one of `http`, `https`, `all`"},
      {R"({"id":"a","description":"","enabled":true,"match":{"method":{"type":"any","value":"GET"}}})",
       "unknown variant `any`, expected `single` or `list`"},
      {R"({"id":"a","description":"","enabled":true,"match":{"port":{"type":"single"}}})", "missing field `value`"},
      {R"({"id":"a","description":"","enabled":true,"actions":[{"type":"forward"}]})", "missing field `subType`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ForwardRuleConfig>(c.input), c.error) << c.input;
}

TEST(RuleActionConfigTest, ActionsWithOnlyRequiredKeys) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {R"({"subType":"content","type":"forward","content":"hi"})",
       R"({"type":"forward","id":null,"enabled":null,"subType":"content","target":null,"filePath":null,)"
       R"("mimeType":null,"content":"hi","headers":null,"statusCode":null,"missingStatusCode":null,)"
       R"("followRedirects":null,"timeoutMs":null,"protocol":null})"},
      {R"({"type":"modify_request"})", R"({"type":"modify_request","id":null,"enabled":null,"operations":[]})"},
      {R"({"type":"modify_response","id":"m","enabled":false,"operations":[{"type":"set_response_headers","entries":[]}]})",
       R"({"type":"modify_response","id":"m","enabled":false,"operations":[{"type":"set_response_headers","entries":[]}]})"},
      {R"({"type":"reject","status":403})",
       R"({"type":"reject","id":null,"enabled":null,"mode":"response","status":403,"reason":null})"},
      {R"({"type":"rate_limit"})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"throttle","requestSpeed":null,"responseSpeed":null})"},
      {R"({"type":"rate_limit","mode":"offline","responseSpeed":{"max":100}})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"offline","requestSpeed":null,)"
       R"("responseSpeed":{"max":100,"burst":null}})"},
      {R"({"type":"delay_request","delayMs":250})", R"({"type":"delay_request","id":null,"enabled":null,"delayMs":250})"},
      {R"({"type":"delay_response","delayMs":{"min":1,"max":2}})",
       R"({"type":"delay_response","id":null,"enabled":null,"delayMs":{"min":1,"max":2}})"},
      {R"({"type":"select_upstream_proxy","proxyType":"Socks5","host":"p","port":1080})",
       R"({"type":"select_upstream_proxy","id":null,"enabled":null,"proxyType":"Socks5","host":"p","port":1080,)"
       R"("auth":null,"tlsInsecure":false})"},
      {R"({"type":"dns_resolve"})", R"({"type":"dns_resolve","id":null,"enabled":null,"mode":"default","ip":null})"},
      {R"({"type":"breakpoint","mode":"both","condition":{}})",
       R"({"type":"breakpoint","id":null,"enabled":null,"mode":"both","timeoutSec":null,)"
       R"("condition":{"logic":null,"conditions":[]},"priority":null,"preset":null})"},
      // Array forms after the tag; the operations inside an action may name
      // their variant by index.
      {R"(["forward",null,null,"content",null,null,null,"hi",null,null,null,null,null,null])",
       R"({"type":"forward","id":null,"enabled":null,"subType":"content","target":null,"filePath":null,)"
       R"("mimeType":null,"content":"hi","headers":null,"statusCode":null,"missingStatusCode":null,)"
       R"("followRedirects":null,"timeoutMs":null,"protocol":null})"},
      {R"(["modify_request",null])", R"({"type":"modify_request","id":null,"enabled":null,"operations":[]})"},
      {R"({"type":"modify_request","operations":[[0,null,"/p"],{"type":6,"find":"a","replace":"b"}]})",
       R"({"type":"modify_request","id":null,"enabled":null,"operations":[)"
       R"({"type":"rewrite_request_target","method":null,"url":"/p"},)"
       R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":null,"replaceAll":null}]})"},
      {R"(["select_upstream_proxy",null,null,"Http","h",8080,["u","p"]])",
       R"({"type":"select_upstream_proxy","id":null,"enabled":null,"proxyType":"Http","host":"h","port":8080,)"
       R"("auth":{"username":"u","password":"p"},"tlsInsecure":false})"},
  };
  for (const auto& c : cases) expect_round_trip<RuleActionConfig>(c.input, c.written);
}

TEST(RuleActionConfigTest, CommonKeys) {
  const auto forward = read<RuleActionConfig>(R"({"type":"forward","subType":"Content","id":"f1"})");
  EXPECT_EQ(forward.type_name(), "forward");
  EXPECT_EQ(forward.id(), "f1");
  EXPECT_TRUE(forward.is_enabled());
  EXPECT_EQ(std::get<RuleActionConfig::Forward>(forward).sub_type, "Content");

  const auto modify = read<RuleActionConfig>(R"({"type":"modify_response","id":"m","enabled":false})");
  EXPECT_EQ(modify.type_name(), "modify_response");
  EXPECT_EQ(modify.id(), "m");
  EXPECT_FALSE(modify.is_enabled());

  const auto breakpoint = read<RuleActionConfig>(R"({"type":"breakpoint","mode":"request","enabled":null})");
  EXPECT_EQ(breakpoint.type_name(), "breakpoint");
  EXPECT_FALSE(breakpoint.id());
  EXPECT_FALSE(breakpoint.enabled());
  EXPECT_TRUE(breakpoint.is_enabled());
}

TEST(RuleActionConfigTest, UnreadableActions) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"subType":"content"})", "missing field `type`"},
      {R"({"type":"Forward"})",
       "unknown variant `Forward`, expected one of `forward`, `modify_request`, `modify_response`, `reject`, "
       "`rate_limit`, `delay_request`, `delay_response`, `select_upstream_proxy`, `dns_resolve`, `breakpoint`"},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"("forward")", "invalid type: string \"forward\", expected internally tagged enum RuleActionConfig"},
      {R"([])", "missing field `type`"},
      {R"(["forward"])", "invalid length 0, expected struct variant RuleActionConfig::Forward with 13 elements"},
      {R"(["forward",null])", "invalid length 2, expected struct variant RuleActionConfig::Forward with 13 elements"},
      {R"({"type":"forward","subType":"content","statusCode":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"forward","subType":"service","timeoutMs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"forward","subType":"content","statusCode":200.0})",
       "invalid type: floating point `200.0`, expected u16"},
      {R"({"type":"forward","subType":"content","headers":{"X-A":1}})", "invalid type: integer `1`, expected a string"},
      {R"(["modify_request"])", "invalid length 0, expected struct ModifyRequestConfig with 3 elements"},
      {R"({"type":"modify_request","operations":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"modify_request","operations":[{"type":7}]})",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"type":"reject","mode":"network_error"})", "missing field `status`"},
      {R"({"type":"reject","mode":null,"status":1})", "invalid type: null, expected string or map"},
      {R"(["reject",null])", "invalid length 3, expected struct variant RuleActionConfig::Reject with 5 elements"},
      {R"(["reject",null,null,"response",403])",
       "invalid length 4, expected struct variant RuleActionConfig::Reject with 5 elements"},
      {R"({"type":"rate_limit","mode":"slow"})", "unknown variant `slow`, expected `throttle` or `offline`"},
      {R"({"type":"rate_limit","requestSpeed":{"burst":1}})", "missing field `max`"},
      {R"({"type":"rate_limit","requestSpeed":[1]})", "invalid length 1, expected struct SpeedLimitConfig with 2 elements"},
      {R"({"type":"delay_request"})", "missing field `delayMs`"},
      {R"({"type":"delay_request","delayMs":null})", "data did not match any variant of untagged enum DelayMsConfig"},
      {R"({"type":"delay_response","delayMs":{"min":1}})",
       "data did not match any variant of untagged enum DelayMsConfig"},
      {R"(["delay_request",null])",
       "invalid length 2, expected struct variant RuleActionConfig::DelayRequest with 3 elements"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h"})", "missing field `port`"},
      {R"({"type":"select_upstream_proxy"})", "missing field `proxyType`"},
      {R"({"type":"select_upstream_proxy","proxyType":"http","host":"h","port":1})",
       "unknown variant `http`, expected one of `Http`, `Https`, `Socks5`"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,"auth":{}})",
       "missing field `username`"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,"tlsInsecure":null})",
       "invalid type: null, expected a boolean"},
      {R"(["select_upstream_proxy",null,null,"Http","h",1080])",
       "invalid length 5, expected struct variant RuleActionConfig::SelectUpstreamProxy with 7 elements"},
      {R"({"type":"dns_resolve","mode":"Custom"})", "unknown variant `Custom`, expected `default` or `custom`"},
      {R"(["dns_resolve",null,null,"custom"])",
       "invalid length 3, expected struct variant RuleActionConfig::DnsResolve with 4 elements"},
      {R"({"type":"breakpoint"})", "missing field `mode`"},
      {R"({"type":"breakpoint","mode":"request","timeoutSec":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"breakpoint","mode":"request","priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"breakpoint","mode":"request","condition":{"conditions":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"breakpoint","mode":"request","condition":{"conditions":[{"field":"url","operator":"neq"}]}})",
       "unknown variant `neq`, expected one of `eq`, `not_eq`, `contains`, `not_contains`, `gt`, `gte`, `lt`, `lte`, "
       "`exists`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<RuleActionConfig>(c.input), c.error) << c.input;
}

TEST(RuleActionConfigTest, BreakpointConditionDefaults) {
  const auto action = read<RuleActionConfig>(
      R"({"type":"breakpoint","mode":"response","timeoutSec":10,"priority":-5,"preset":"p",)"
      R"("condition":{"logic":"OR","conditions":[{"field":"status","operator":"gte"},)"
      R"({"field":"header:x-a","operator":"exists","value":"1"}]}})");
  const auto& bp = std::get<RuleActionConfig::Breakpoint>(action);
  EXPECT_EQ(bp.mode, BreakpointMode::Response);
  EXPECT_EQ(bp.timeout_sec, 10);
  EXPECT_EQ(bp.priority, -5);
  ASSERT_TRUE(bp.condition);
  EXPECT_EQ(bp.condition->logic, "OR");
  ASSERT_EQ(bp.condition->conditions.size(), 2u);
  EXPECT_EQ(bp.condition->conditions[0], (BreakpointCondition{"status", BreakpointOperator::Gte, ""}));
  EXPECT_EQ(json::to_json(*bp.condition),
            R"({"logic":"OR","conditions":[{"field":"status","operator":"gte","value":""},)"
            R"({"field":"header:x-a","operator":"exists","value":"1"}]})");
  EXPECT_EQ(read_error<BreakpointCondition>(R"({"field":"url","operator":"eq","value":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_error<BreakpointCondition>(R"({"operator":"eq"})"), "missing field `field`");
}

TEST(ResponseFilterConfigTest, ConditionsTaggedByField) {
  expect_round_trip<ResponseFilterConfig>(
      R"({"conditions":[{"op":"gte","field":"status","value":400},{"field":"header","key":"X-A","op":"exists"},)"
      R"({"field":"content_type","op":"contains","value":"json"},{"field":"body","op":"regex","value":"a+"},)"
      R"({"field":"response_source","op":"eq","value":{"local":{}}}],"logic":"or"})",
      R"({"logic":"or","conditions":[{"field":"status","op":"gte","value":400},)"
      R"({"field":"header","key":"X-A","op":"exists","value":null},)"
      R"({"field":"content_type","op":"contains","value":"json"},{"field":"body","op":"regex","value":"a+"},)"
      R"({"field":"response_source","op":"eq","value":"local"}]})");
  EXPECT_EQ(read<ResponseFilterConfig>("{}"), ResponseFilterConfig{});
  EXPECT_EQ(json::to_json(ResponseFilterConfig{}), R"({"logic":"and","conditions":[]})");

  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"logic":null})", "invalid type: null, expected string or map"},
      {R"({"logic":{"or":{}}})", "invalid type: map, expected unit"},
      {R"({"logic":"xor"})", "unknown variant `xor`, expected `or` or `and`"},
      {R"(["and",[],1])", "invalid length 3, expected fewer elements in array"},
      {R"({"conditions":["status"]})",
       "invalid type: string \"status\", expected internally tagged enum ResponseConditionConfig"},
      {R"({"conditions":[{"op":"eq"}]})", "missing field `field`"},
      {R"({"conditions":[{"field":"Status","op":"eq","value":1}]})",
       "unknown variant `Status`, expected one of `status`, `header`, `content_type`, `body`, `response_source`"},
      {R"({"conditions":[{"field":"status","op":"eq"}]})", "missing field `value`"},
      {R"({"conditions":[{"field":"body","op":"ne","value":""}]})",
       "unknown variant `ne`, expected one of `eq`, `neq`, `gt`, `lt`, `gte`, `lte`, `contains`, `equals`, `exists`, "
       "`regex`"},
      {R"({"conditions":[{"field":"status","op":"eq","value":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"conditions":[{"field":"response_source","op":"eq","value":"upstream"}]})",
       "unknown variant `upstream`, expected `local` or `remote`"},
      {R"({"conditions":[["header","X-A","eq"]]})",
       "invalid length 2, expected struct variant ResponseConditionConfig::Header with 3 elements"},
      {R"({"conditions":[["status","eq",1,2]]})", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ResponseFilterConfig>(c.input), c.error) << c.input;
}

TEST(RuleEngineSettingsTest, LoggingOnByDefault) {
  EXPECT_TRUE(read<RuleEngineSettings>("{}").enable_logging);
  EXPECT_FALSE(read<RuleEngineSettings>(R"({"enableLogging":false})").enable_logging);
  EXPECT_EQ(json::to_json(RuleEngineSettings{}), R"({"enableLogging":true})");
  EXPECT_EQ(read_error<RuleEngineSettings>(R"({"enableLogging":null})"), "invalid type: null, expected a boolean");
}

}  // namespace
}  // namespace vantrel::rules
