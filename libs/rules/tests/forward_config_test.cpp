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

TEST(ModifyOperationTest, RequestOperationsWriteEveryKeyInOrder) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {R"({"type":"rewrite_request_target"})", R"({"type":"rewrite_request_target","method":null,"url":null})"},
      {R"({"url":"/x","type":"rewrite_request_target","method":"PUT","note":[1]})",
       R"({"type":"rewrite_request_target","method":"PUT","url":"/x"})"},
      {R"({"type":"set_request_headers","entries":[{"value":"1","key":"X-A"},["x-a","2"]]})",
       R"({"type":"set_request_headers","entries":[{"key":"X-A","value":"1"},{"key":"x-a","value":"2"}]})"},
      {R"({"type":"remove_request_headers","keys":["a","a"]})", R"({"type":"remove_request_headers","keys":["a","a"]})"},
      {R"({"type":"rename_request_headers","entries":[{"oldKey":"a","newKey":"b"}]})",
       R"({"type":"rename_request_headers","entries":[{"oldKey":"a","newKey":"b"}]})"},
      {R"({"type":"replace_request_body","bodyType":"raw","content":""})",
       R"({"type":"replace_request_body","bodyType":"raw","content":"","formEntries":null,"contentType":null})"},
      {R"({"type":"replace_request_body","bodyType":"x-www-form-urlencoded","content":"a=1",)"
       R"("formEntries":[{"key":"a","value":"1"}],"contentType":"text/plain"})",
       R"({"type":"replace_request_body","bodyType":"x-www-form-urlencoded","content":"a=1",)"
       R"("formEntries":[{"key":"a","value":"1"}],"contentType":"text/plain"})"},
      {R"({"type":"patch_json_request_body","operations":[{"path":"$.a","op":"set","value":{"z":1,"a":[null]}},)"
       R"({"op":"remove","path":"$.b"},{"op":"rename","from":"c","to":"d"}]})",
       R"({"type":"patch_json_request_body","operations":[{"op":"set","path":"$.a","value":{"z":1,"a":[null]}},)"
       R"({"op":"remove","path":"$.b"},{"op":"rename","from":"c","to":"d"}]})"},
      {R"({"type":"text_replace_request_body","find":"a","replace":"b"})",
       R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":null,"replaceAll":null})"},
      // Array forms are read, never written.
      {R"(["rewrite_request_target",null,"/p"])", R"({"type":"rewrite_request_target","method":null,"url":"/p"})"},
      {R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":true,"replaceAll":false})",
       R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":true,"replaceAll":false})"},
  };
  for (const auto& c : cases) expect_round_trip<ModifyRequestOperationConfig>(c.input, c.written);
}

TEST(ModifyOperationTest, ResponseOperationsWriteEveryKeyInOrder) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {R"({"type":"rewrite_response_status","statusCode":404})",
       R"({"type":"rewrite_response_status","statusCode":404,"statusMessage":null})"},
      {R"({"type":"set_response_headers","entries":[]})", R"({"type":"set_response_headers","entries":[]})"},
      {R"({"type":"remove_response_headers","keys":["x"]})", R"({"type":"remove_response_headers","keys":["x"]})"},
      {R"({"type":"rename_response_headers","entries":[["a","b"]]})",
       R"({"type":"rename_response_headers","entries":[{"oldKey":"a","newKey":"b"}]})"},
      {R"({"type":"replace_response_body","bodyType":{"json":null},"content":"{}"})",
       R"({"type":"replace_response_body","bodyType":"json","content":"{}","formEntries":null,"contentType":null})"},
      {R"({"type":"patch_json_response_body","operations":[{"op":"set","path":"$","value":null}]})",
       R"({"type":"patch_json_response_body","operations":[{"op":"set","path":"$","value":null}]})"},
      {R"j({"type":"text_replace_response_body","find":"(a)","replace":"$1","useRegex":true})j",
       R"j({"type":"text_replace_response_body","find":"(a)","replace":"$1","useRegex":true,"replaceAll":null})j"},
  };
  for (const auto& c : cases) expect_round_trip<ModifyResponseOperationConfig>(c.input, c.written);

  const auto op = read<ModifyResponseOperationConfig>(R"({"type":"rewrite_response_status","statusCode":503})");
  const auto* status = std::get_if<ModifyResponseOperationConfig::RewriteResponseStatus>(&op);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status_code, 503);
  EXPECT_FALSE(status->status_message);
}

TEST(ModifyOperationTest, UnreadableOperations) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {read_error<ModifyRequestOperationConfig>, R"({"entries":[]})", "missing field `type`"},
      {read_error<ModifyRequestOperationConfig>, R"("set_request_headers")",
       "invalid type: string \"set_request_headers\", expected internally tagged enum ModifyRequestOperationConfig"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"set_response_headers","entries":[]})",
       "unknown variant `set_response_headers`, expected one of `rewrite_request_target`, `set_request_headers`, "
       "`remove_request_headers`, `rename_request_headers`, `replace_request_body`, `patch_json_request_body`, "
       "`text_replace_request_body`"},
      // A tag read straight from the document is a word; indexes count only
      // inside an action (see the action tests).
      {read_error<ModifyRequestOperationConfig>, R"({"type":0})",
       "invalid type: integer `0`, expected variant identifier"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"set_request_headers"})", "missing field `entries`"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"set_request_headers","entries":null})",
       "invalid type: null, expected a sequence"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"set_request_headers","entries":[{"key":"a"}]})",
       "missing field `value`"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"rename_request_headers","entries":[["a","b","c"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {read_error<ModifyRequestOperationConfig>, R"(["rewrite_request_target",null])",
       "invalid length 1, expected struct variant ModifyRequestOperationConfig::RewriteRequestTarget with 2 elements"},
      {read_error<ModifyRequestOperationConfig>, R"(["replace_request_body","raw","x",null])",
       "invalid length 3, expected struct variant ModifyRequestOperationConfig::ReplaceRequestBody with 4 elements"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"replace_request_body","content":"x"})",
       "missing field `bodyType`"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"replace_request_body","bodyType":"Raw","content":""})",
       "unknown variant `Raw`, expected one of `json`, `raw`, `x-www-form-urlencoded`"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"text_replace_request_body","replace":"b"})",
       "missing field `find`"},
      {read_error<ModifyRequestOperationConfig>,
       R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"patch_json_request_body","operations":[{"op":"set","path":"$"}]})",
       "missing field `value`"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"patch_json_request_body","operations":[{"op":3}]})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"patch_json_request_body","operations":[["remove"]]})",
       "invalid length 0, expected struct variant JsonPatchOperationConfig::Remove with 1 element"},
      {read_error<ModifyRequestOperationConfig>, R"({"type":"patch_json_request_body","operations":[5]})",
       "invalid type: integer `5`, expected internally tagged enum JsonPatchOperationConfig"},
      {read_error<ModifyResponseOperationConfig>, R"({"type":"rewrite_response_status","statusCode":70000})",
       "invalid value: integer `70000`, expected u16"},
      {read_error<ModifyResponseOperationConfig>, R"({"type":"rewrite_response_status","statusCode":404.0})",
       "invalid type: floating point `404.0`, expected u16"},
      {read_error<ModifyResponseOperationConfig>, R"(["rewrite_response_status",1,"a","b"])",
       "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input;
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

TEST(RuleEngineSettingsTest, LoggingOnByDefault) {
  EXPECT_TRUE(read<RuleEngineSettings>("{}").enable_logging);
  EXPECT_FALSE(read<RuleEngineSettings>(R"({"enableLogging":false})").enable_logging);
  EXPECT_EQ(json::to_json(RuleEngineSettings{}), R"({"enableLogging":true})");
  EXPECT_EQ(read_error<RuleEngineSettings>(R"({"enableLogging":null})"), "invalid type: null, expected a boolean");
}

}  // namespace
}  // namespace vantrel::rules
