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
