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
