// The JSON form of the modify operations: the two operation unions, their
// bodies, the header entries, the body type and the JSON patch operations.
// Both formats (the stored document and the command boundary) meet an operation
// as an element of a modify action's `operations`, read from the action's
// buffered body, so the tables read every operation from inside an action.
//
// The two unions are twins after their first variant: the tables of those six
// variants are written once with the request words and run on both sides, the
// response side with its words substituted.
#include "rules/forward_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/json_helpers.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;
using modify_op::Side;
using testing_support::j;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct RequestSide {
  using Op = ModifyRequestOperationConfig;
  using Action = RuleActionConfig::ModifyRequest;
  static constexpr Side kSide = Side::Request;
  static constexpr std::string_view kAction = "modify_request";
  static constexpr std::array<std::string_view, 7> kWords{
      "rewrite_request_target", "set_request_headers",     "remove_request_headers",   "rename_request_headers",
      "replace_request_body",   "patch_json_request_body", "text_replace_request_body"};
  static std::string words(std::string_view text) { return std::string(text); }
};

struct ResponseSide {
  using Op = ModifyResponseOperationConfig;
  using Action = RuleActionConfig::ModifyResponse;
  static constexpr Side kSide = Side::Response;
  static constexpr std::string_view kAction = "modify_response";
  static constexpr std::array<std::string_view, 7> kWords{
      "rewrite_response_status", "set_response_headers",     "remove_response_headers",   "rename_response_headers",
      "replace_response_body",   "patch_json_response_body", "text_replace_response_body"};
  // A text written with the request words (tags, union and variant names), for
  // the variants the twins share.
  static std::string words(std::string_view text) {
    return replace_all(replace_all(std::string(text), "_request_", "_response_"), "Request", "Response");
  }
};

// One operation read as an element of an action's `operations`.
template <class S>
std::expected<typename S::Op, std::string> read_in_action(std::string_view op) {
  const std::string action = std::string(R"({"type":")") + std::string(S::kAction) + R"(","operations":[)" +
                             std::string(op) + "]}";
  auto parsed = json::from_value<RuleActionConfig>(j(action));
  if (!parsed) return std::unexpected(parsed.error());
  const auto* held = std::get_if<typename S::Action>(&*parsed);
  if (held == nullptr || held->value.operations.size() != 1) return std::unexpected("<not one operation>");
  return held->value.operations.front();
}

template <class S>
typename S::Op read_op(std::string_view op) {
  auto r = read_in_action<S>(op);
  EXPECT_TRUE(r.has_value()) << op << ": " << (r ? "" : r.error());
  return r.value_or(typename S::Op{});
}

template <class S>
std::string read_op_error(std::string_view op) {
  auto r = read_in_action<S>(op);
  return r ? std::string("<ok>") : r.error();
}

struct ErrorCase {
  const char* input;
  const char* error;
};

// Whether a table is written with the request words for both twins (and turned
// into the response's words on that side) or holds one side's own texts.
enum class Texts : std::uint8_t { Twin, AsWritten };

template <class S>
std::string texts_for(Texts texts, std::string_view text) {
  return texts == Texts::Twin ? S::words(text) : std::string(text);
}

// Every input fails with its text.
template <class S>
void expect_errors(std::span<const ErrorCase> cases, Texts texts = Texts::Twin) {
  for (const auto& c : cases) {
    const std::string input = texts_for<S>(texts, c.input);
    EXPECT_EQ(read_op_error<S>(input), texts_for<S>(texts, c.error)) << input;
  }
}

struct ReadCase {
  const char* input;
  const char* written;
};

// Every input reads, is written back as `written`, and that reads again to the
// same value.
template <class S>
void expect_reads(std::span<const ReadCase> cases, Texts texts = Texts::Twin) {
  for (const auto& c : cases) {
    const std::string input = texts_for<S>(texts, c.input);
    const std::string written = texts_for<S>(texts, c.written);
    const auto op = read_op<S>(input);
    EXPECT_EQ(json::to_json(op), written) << input;
    EXPECT_EQ(read_op<S>(written), op) << written;
  }
}

template <class S>
class TwinOperationTest : public ::testing::Test {};
using Sides = ::testing::Types<RequestSide, ResponseSide>;
TYPED_TEST_SUITE(TwinOperationTest, Sides);

// ---- Golden forms -------------------------------------------------------------

template <class Op>
struct GoldenCase {
  Op value;
  std::string_view text;
};

// The written text is exactly `text`, and `text` reads back, inside an action
// and straight from the value tree, to the same value.
template <class S>
void expect_golden(const typename S::Op& value, std::string_view written, Texts texts = Texts::Twin) {
  const std::string text = texts_for<S>(texts, written);
  EXPECT_EQ(json::to_json(value), text);
  EXPECT_EQ(read_op<S>(text), value) << text;
  EXPECT_EQ(testing_support::read<typename S::Op>(text), value) << text;
}

TYPED_TEST(TwinOperationTest, FullyPopulatedBodiesWriteEveryKeyInOrder) {
  using S = TypeParam;
  constexpr Side kSide = S::kSide;
  using Op = typename S::Op;
  const GoldenCase<Op> cases[] = {
      {modify_op::SetHeaders<kSide>{{{"X-A", "1"}, {"X-A", "2"}}},
       R"({"type":"set_request_headers","entries":[{"key":"X-A","value":"1"},{"key":"X-A","value":"2"}]})"},
      {modify_op::RemoveHeaders<kSide>{{"Cookie", "cookie", ""}},
       R"({"type":"remove_request_headers","keys":["Cookie","cookie",""]})"},
      {modify_op::RenameHeaders<kSide>{{{"X-Old", "X-New"}, {"", ""}}},
       R"({"type":"rename_request_headers","entries":[{"oldKey":"X-Old","newKey":"X-New"},{"oldKey":"","newKey":""}]})"},
      {modify_op::ReplaceBody<kSide>{ReplaceBodyTypeConfig::XWwwFormUrlencoded, "a=1&b=%22",
                                     std::vector<ModifyHeaderEntryConfig>{{"a", "1"}, {"b", "\""}},
                                     "application/x-www-form-urlencoded"},
       R"({"type":"replace_request_body","bodyType":"x-www-form-urlencoded","content":"a=1&b=%22",)"
       R"("formEntries":[{"key":"a","value":"1"},{"key":"b","value":"\""}],)"
       R"("contentType":"application/x-www-form-urlencoded"})"},
      // An empty entry list and an empty content type are values, not none.
      {modify_op::ReplaceBody<kSide>{ReplaceBodyTypeConfig::Json, "{\"a\":1}", std::vector<ModifyHeaderEntryConfig>{},
                                     ""},
       R"({"type":"replace_request_body","bodyType":"json","content":"{\"a\":1}","formEntries":[],"contentType":""})"},
      {modify_op::PatchJsonBody<kSide>{{json_patch::Set{"$.a", j(R"({"z":1,"a":[null,1.5,-2,"\u00e9"],"n":{}})")},
                                        json_patch::Set{"$.a", j("null")}, json_patch::Remove{"$.b"},
                                        json_patch::Rename{"$.c", "d"}}},
       R"({"type":"patch_json_request_body","operations":[)"
       R"({"op":"set","path":"$.a","value":{"z":1,"a":[null,1.5,-2,"é"],"n":{}}},)"
       R"({"op":"set","path":"$.a","value":null},{"op":"remove","path":"$.b"},{"op":"rename","from":"$.c","to":"d"}]})"},
      {modify_op::TextReplaceBody<kSide>{"a\"b\n", "$1\t\x01", true, false},
       R"({"type":"text_replace_request_body","find":"a\"b\n","replace":"$1\t\u0001","useRegex":true,"replaceAll":false})"},
      {modify_op::TextReplaceBody<kSide>{"x", "y", false, true},
       R"({"type":"text_replace_request_body","find":"x","replace":"y","useRegex":false,"replaceAll":true})"},
  };
  for (const auto& c : cases) expect_golden<S>(c.value, c.text);
}

TEST(ModifyOperationGoldenTest, TargetAndStatusRewrites) {
  const GoldenCase<ModifyRequestOperationConfig> requests[] = {
      {request_op::RewriteRequestTarget{"PUT", "https://example.test/a?b=1"},
       R"({"type":"rewrite_request_target","method":"PUT","url":"https://example.test/a?b=1"})"},
      // Any text passes, the empty one included; nothing checks it as a method or URL.
      {request_op::RewriteRequestTarget{"", "not a url"},
       R"({"type":"rewrite_request_target","method":"","url":"not a url"})"},
  };
  for (const auto& c : requests) expect_golden<RequestSide>(c.value, c.text, Texts::AsWritten);

  const GoldenCase<ModifyResponseOperationConfig> responses[] = {
      {response_op::RewriteResponseStatus{65535, "Gone"},
       R"({"type":"rewrite_response_status","statusCode":65535,"statusMessage":"Gone"})"},
      {response_op::RewriteResponseStatus{0, ""}, R"({"type":"rewrite_response_status","statusCode":0,"statusMessage":""})"},
      {response_op::RewriteResponseStatus{404, std::nullopt},
       R"({"type":"rewrite_response_status","statusCode":404,"statusMessage":null})"},
  };
  for (const auto& c : responses) expect_golden<ResponseSide>(c.value, c.text, Texts::AsWritten);
}

template <class Op>
struct MinimalCase {
  const char* input;
  Op value;
  const char* written;
};

TYPED_TEST(TwinOperationTest, OnlyRequiredKeysLeaveTheOptionalOnesNone) {
  using S = TypeParam;
  constexpr Side kSide = S::kSide;
  using Op = typename S::Op;
  const MinimalCase<Op> cases[] = {
      {R"({"type":"set_request_headers","entries":[]})", modify_op::SetHeaders<kSide>{},
       R"({"type":"set_request_headers","entries":[]})"},
      {R"({"type":"remove_request_headers","keys":[]})", modify_op::RemoveHeaders<kSide>{},
       R"({"type":"remove_request_headers","keys":[]})"},
      {R"({"type":"rename_request_headers","entries":[]})", modify_op::RenameHeaders<kSide>{},
       R"({"type":"rename_request_headers","entries":[]})"},
      {R"({"type":"replace_request_body","bodyType":"raw","content":""})",
       modify_op::ReplaceBody<kSide>{ReplaceBodyTypeConfig::Raw, "", std::nullopt, std::nullopt},
       R"({"type":"replace_request_body","bodyType":"raw","content":"","formEntries":null,"contentType":null})"},
      {R"({"type":"patch_json_request_body","operations":[]})", modify_op::PatchJsonBody<kSide>{},
       R"({"type":"patch_json_request_body","operations":[]})"},
      {R"({"type":"text_replace_request_body","find":"","replace":""})",
       modify_op::TextReplaceBody<kSide>{"", "", std::nullopt, std::nullopt},
       R"({"type":"text_replace_request_body","find":"","replace":"","useRegex":null,"replaceAll":null})"},
  };
  for (const auto& c : cases) {
    const std::string input = S::words(c.input);
    const auto op = read_op<S>(input);
    EXPECT_EQ(op, c.value) << input;
    EXPECT_EQ(json::to_json(op), S::words(c.written)) << input;
  }
}

TEST(ModifyOperationGoldenTest, RewritesWithOnlyTheTagHaveNothingSet) {
  EXPECT_EQ(read_op<RequestSide>(R"({"type":"rewrite_request_target"})"),
            ModifyRequestOperationConfig{request_op::RewriteRequestTarget{}});
  EXPECT_EQ(json::to_json(read_op<RequestSide>(R"({"type":"rewrite_request_target"})")),
            R"({"type":"rewrite_request_target","method":null,"url":null})");
  EXPECT_EQ(read_op<ResponseSide>(R"({"type":"rewrite_response_status"})"),
            ModifyResponseOperationConfig{response_op::RewriteResponseStatus{}});
  EXPECT_EQ(json::to_json(read_op<ResponseSide>(R"({"type":"rewrite_response_status"})")),
            R"({"type":"rewrite_response_status","statusCode":null,"statusMessage":null})");
}

// ---- Other accepted forms ------------------------------------------------------

TYPED_TEST(TwinOperationTest, AcceptedFormsAreWrittenInTheirOneForm) {
  const ReadCase cases[] = {
      // The tag anywhere; keys of no field, of any depth, dropped.
      {R"({"entries":[],"type":"set_request_headers"})", R"({"type":"set_request_headers","entries":[]})"},
      {R"({"type":"set_request_headers","entries":[{"value":"1","key":"X-A","note":{"x":[1]}},["x-a","2"]],"extra":null})",
       R"({"type":"set_request_headers","entries":[{"key":"X-A","value":"1"},{"key":"x-a","value":"2"}]})"},
      // A key repeated in the text keeps its last value.
      {R"({"type":"set_request_headers","entries":[{"key":"a","value":"v","key":"b"}]})",
       R"({"type":"set_request_headers","entries":[{"key":"b","value":"v"}]})"},
      {R"({"type":"remove_request_headers","keys":["a","a"]})", R"({"type":"remove_request_headers","keys":["a","a"]})"},
      {R"(["remove_request_headers",["a","b"]])", R"({"type":"remove_request_headers","keys":["a","b"]})"},
      {R"({"type":"rename_request_headers","entries":[["a","b"]],"old_key":"x"})",
       R"({"type":"rename_request_headers","entries":[{"oldKey":"a","newKey":"b"}]})"},
      {R"(["rename_request_headers",[["a","b"],{"newKey":"d","oldKey":"c"}]])",
       R"({"type":"rename_request_headers","entries":[{"oldKey":"a","newKey":"b"},{"oldKey":"c","newKey":"d"}]})"},
      // Body type words in their object form, {} accepted inside the action.
      {R"({"type":"replace_request_body","bodyType":{"json":null},"content":"{}"})",
       R"({"type":"replace_request_body","bodyType":"json","content":"{}","formEntries":null,"contentType":null})"},
      {R"({"type":"replace_request_body","bodyType":{"raw":{}},"content":"x","formEntries":null,"contentType":null})",
       R"({"type":"replace_request_body","bodyType":"raw","content":"x","formEntries":null,"contentType":null})"},
      {R"({"contentType":"text/plain","formEntries":[["a","1"]],"content":"a=1","bodyType":"x-www-form-urlencoded",)"
       R"("type":"replace_request_body"})",
       R"({"type":"replace_request_body","bodyType":"x-www-form-urlencoded","content":"a=1",)"
       R"("formEntries":[{"key":"a","value":"1"}],"contentType":"text/plain"})"},
      {R"(["replace_request_body","raw","x",null,null])",
       R"({"type":"replace_request_body","bodyType":"raw","content":"x","formEntries":null,"contentType":null})"},
      {R"(["replace_request_body","json","x",[],""])",
       R"({"type":"replace_request_body","bodyType":"json","content":"x","formEntries":[],"contentType":""})"},
      // Patch operations: `op` anywhere and written first; a position for the
      // word; keys of another variant dropped; array forms.
      {R"({"type":"patch_json_request_body","operations":[{"path":"$.a","op":"set","value":{"z":1,"a":[null]}},)"
       R"({"op":"remove","path":"$.b"},{"op":"rename","from":"c","to":"d"}]})",
       R"({"type":"patch_json_request_body","operations":[{"op":"set","path":"$.a","value":{"z":1,"a":[null]}},)"
       R"({"op":"remove","path":"$.b"},{"op":"rename","from":"c","to":"d"}]})"},
      {R"({"type":"patch_json_request_body","operations":[{"op":1,"path":"$.a"},{"op":0,"path":"","value":1.0},)"
       R"({"op":2,"from":"","to":""}]})",
       R"({"type":"patch_json_request_body","operations":[{"op":"remove","path":"$.a"},)"
       R"({"op":"set","path":"","value":1.0},{"op":"rename","from":"","to":""}]})"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"remove","path":"$.a","value":5},)"
       R"({"op":"remove","path":"$.a"}]})",
       R"({"type":"patch_json_request_body","operations":[{"op":"remove","path":"$.a"},{"op":"remove","path":"$.a"}]})"},
      {R"({"type":"patch_json_request_body","operations":[["set","$.x",1],["rename","$.a","b"],[1,"$.c"]]})",
       R"({"type":"patch_json_request_body","operations":[{"op":"set","path":"$.x","value":1},)"
       R"({"op":"rename","from":"$.a","to":"b"},{"op":"remove","path":"$.c"}]})"},
      {R"(["patch_json_request_body",[]])", R"({"type":"patch_json_request_body","operations":[]})"},
      // Flags: null is none, never false; member names are not keys.
      {R"({"type":"text_replace_request_body","find":"a","replace":"b","use_regex":true,"UseRegex":false,)"
       R"("useRegex":null,"replaceAll":true})",
       R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":null,"replaceAll":true})"},
      {R"j({"replaceAll":false,"find":"(a)","type":"text_replace_request_body","replace":"$1","useRegex":true})j",
       R"j({"type":"text_replace_request_body","find":"(a)","replace":"$1","useRegex":true,"replaceAll":false})j"},
      {R"(["text_replace_request_body","a","b",null,true])",
       R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":null,"replaceAll":true})"},
  };
  expect_reads<TypeParam>(cases);
}

TEST(ModifyOperationFormsTest, TargetAndStatusRewritesInTheirOtherForms) {
  const ReadCase requests[] = {
      {R"({"url":"/x","type":"rewrite_request_target","method":"PUT","note":[1]})",
       R"({"type":"rewrite_request_target","method":"PUT","url":"/x"})"},
      {R"({"type":"rewrite_request_target","method":null,"url":null})",
       R"({"type":"rewrite_request_target","method":null,"url":null})"},
      {R"(["rewrite_request_target",null,"/p"])", R"({"type":"rewrite_request_target","method":null,"url":"/p"})"},
      {R"(["rewrite_request_target",null,null])", R"({"type":"rewrite_request_target","method":null,"url":null})"},
  };
  expect_reads<RequestSide>(requests, Texts::AsWritten);

  const ReadCase responses[] = {
      // A key of another variant is dropped.
      {R"({"type":"rewrite_response_status","statusCode":404,"url":"/x"})",
       R"({"type":"rewrite_response_status","statusCode":404,"statusMessage":null})"},
      {R"({"statusMessage":"OK","type":"rewrite_response_status","statusCode":503})",
       R"({"type":"rewrite_response_status","statusCode":503,"statusMessage":"OK"})"},
      {R"(["rewrite_response_status",201,null])",
       R"({"type":"rewrite_response_status","statusCode":201,"statusMessage":null})"},
  };
  expect_reads<ResponseSide>(responses, Texts::AsWritten);
}

// ---- Tags -----------------------------------------------------------------------

// An object that every variant reads: the required keys of all of them.
constexpr std::string_view kEveryRequiredKey =
    R"("entries":[],"keys":[],"bodyType":"raw","content":"","operations":[],"find":"","replace":"")";

TYPED_TEST(TwinOperationTest, TagIsAWordOrInsideAnActionAPosition) {
  using S = TypeParam;
  for (std::size_t i = 0; i < S::kWords.size(); ++i) {
    const std::string by_word = std::string(R"({"type":")") + std::string(S::kWords[i]) + "\"," +
                                std::string(kEveryRequiredKey) + "}";
    const std::string by_index = "{\"type\":" + std::to_string(i) + "," + std::string(kEveryRequiredKey) + "}";
    const auto op = read_op<S>(by_word);
    EXPECT_EQ(op.index(), i) << by_word;
    EXPECT_EQ(read_op<S>(by_index), op) << by_index;
    // Written with the word, never the position.
    const std::string written = json::to_json(op);
    EXPECT_TRUE(written.starts_with(std::string(R"({"type":")") + std::string(S::kWords[i]) + "\"")) << written;
  }
}

TEST(ModifyOperationTagTest, StraightFromTheValueTreeTheTagIsAWord) {
  // Outside a buffered body a position is not a tag.
  EXPECT_EQ(testing_support::read_error<ModifyRequestOperationConfig>(R"({"type":0})"),
            "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(testing_support::read_error<ModifyResponseOperationConfig>(R"({"type":0})"),
            "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(testing_support::read_error<ModifyRequestOperationConfig>(R"(["set_request_headers",[]])"), "<ok>");
}

TYPED_TEST(TwinOperationTest, UnreadableTags) {
  const ErrorCase cases[] = {
      {R"({"entries":[]})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {"null", "invalid type: null, expected internally tagged enum ModifyRequestOperationConfig"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ModifyRequestOperationConfig"},
      {R"("set_request_headers")",
       "invalid type: string \"set_request_headers\", expected internally tagged enum ModifyRequestOperationConfig"},
      {R"({"type":7,"entries":[]})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"([7,[]])", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"type":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 7"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":4.0})", "invalid type: floating point `4.0`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":["set_request_headers"]})", "invalid type: sequence, expected variant identifier"},
      {R"({"type":{"set_request_headers":null}})", "invalid type: map, expected variant identifier"},
      // The tag is decoded before any body key is looked at.
      {R"({"entries":5,"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
  };
  expect_errors<TypeParam>(cases);
}

TEST(ModifyOperationTagTest, WordsOfTheOtherUnionOrInOtherCaseAreUnknown) {
  const ErrorCase requests[] = {
      {R"({"type":"set_response_headers","entries":[]})",
       "unknown variant `set_response_headers`, expected one of `rewrite_request_target`, `set_request_headers`, "
       "`remove_request_headers`, `rename_request_headers`, `replace_request_body`, `patch_json_request_body`, "
       "`text_replace_request_body`"},
      {R"({"type":"rewrite_response_status"})",
       "unknown variant `rewrite_response_status`, expected one of `rewrite_request_target`, `set_request_headers`, "
       "`remove_request_headers`, `rename_request_headers`, `replace_request_body`, `patch_json_request_body`, "
       "`text_replace_request_body`"},
      {R"({"entries":5,"type":"Rewrite_request_target"})",
       "unknown variant `Rewrite_request_target`, expected one of `rewrite_request_target`, `set_request_headers`, "
       "`remove_request_headers`, `rename_request_headers`, `replace_request_body`, `patch_json_request_body`, "
       "`text_replace_request_body`"},
  };
  expect_errors<RequestSide>(requests, Texts::AsWritten);

  const ErrorCase responses[] = {
      {R"({"type":"text_replace_request_body","find":"a","replace":"b"})",
       "unknown variant `text_replace_request_body`, expected one of `rewrite_response_status`, "
       "`set_response_headers`, `remove_response_headers`, `rename_response_headers`, `replace_response_body`, "
       "`patch_json_response_body`, `text_replace_response_body`"},
      {R"(["REWRITE_RESPONSE_STATUS",null,null])",
       "unknown variant `REWRITE_RESPONSE_STATUS`, expected one of `rewrite_response_status`, "
       "`set_response_headers`, `remove_response_headers`, `rename_response_headers`, `replace_response_body`, "
       "`patch_json_response_body`, `text_replace_response_body`"},
  };
  expect_errors<ResponseSide>(responses, Texts::AsWritten);
}

// ---- Bodies ---------------------------------------------------------------------

TEST(ModifyOperationBodyTest, UnreadableTargetAndStatusRewrites) {
  const ErrorCase requests[] = {
      {R"({"type":"rewrite_request_target","method":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"rewrite_request_target","url":[]})", "invalid type: sequence, expected a string"},
      {R"(["rewrite_request_target"])",
       "invalid length 0, expected struct variant ModifyRequestOperationConfig::RewriteRequestTarget with 2 elements"},
      {R"(["rewrite_request_target",null])",
       "invalid length 1, expected struct variant ModifyRequestOperationConfig::RewriteRequestTarget with 2 elements"},
      {R"(["rewrite_request_target",null,null,null])", "invalid length 3, expected 2 elements in sequence"},
  };
  expect_errors<RequestSide>(requests, Texts::AsWritten);

  const ErrorCase responses[] = {
      {R"({"type":"rewrite_response_status","statusCode":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"rewrite_response_status","statusCode":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"rewrite_response_status","statusCode":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"rewrite_response_status","statusCode":404.0})", "invalid type: floating point `404.0`, expected u16"},
      {R"({"type":"rewrite_response_status","statusCode":4e2})", "invalid type: floating point `400.0`, expected u16"},
      {R"({"type":"rewrite_response_status","statusCode":"404"})", "invalid type: string \"404\", expected u16"},
      {R"({"type":"rewrite_response_status","statusMessage":false})", "invalid type: boolean `false`, expected a string"},
      {R"(["rewrite_response_status",404])",
       "invalid length 1, expected struct variant ModifyResponseOperationConfig::RewriteResponseStatus with 2 elements"},
      {R"(["rewrite_response_status",1,"a","b"])", "invalid length 3, expected 2 elements in sequence"},
  };
  expect_errors<ResponseSide>(responses, Texts::AsWritten);
}

TYPED_TEST(TwinOperationTest, UnreadableHeaderOperations) {
  const ErrorCase cases[] = {
      {R"({"type":"set_request_headers"})", "missing field `entries`"},
      {R"({"type":"set_request_headers","entries":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"set_request_headers","entries":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"remove_request_headers","Keys":[]})", "missing field `keys`"},
      {R"({"type":"remove_request_headers","keys":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"remove_request_headers","keys":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"rename_request_headers","entries":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"(["set_request_headers"])",
       "invalid length 0, expected struct variant ModifyRequestOperationConfig::SetRequestHeaders with 1 element"},
      {R"(["remove_request_headers"])",
       "invalid length 0, expected struct variant ModifyRequestOperationConfig::RemoveRequestHeaders with 1 element"},
      {R"(["rename_request_headers"])",
       "invalid length 0, expected struct variant ModifyRequestOperationConfig::RenameRequestHeaders with 1 element"},
      {R"(["set_request_headers",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"(["rename_request_headers",[],[],[]])", "invalid length 3, expected 1 element in sequence"},
  };
  expect_errors<TypeParam>(cases);
}

TYPED_TEST(TwinOperationTest, UnreadableHeaderEntries) {
  const ErrorCase cases[] = {
      {R"({"type":"set_request_headers","entries":[{}]})", "missing field `key`"},
      {R"({"type":"set_request_headers","entries":[{"value":"1"}]})", "missing field `key`"},
      {R"({"type":"set_request_headers","entries":[{"key":"Accept"}]})", "missing field `value`"},
      {R"({"type":"set_request_headers","entries":[{"Key":"a","value":"1"}]})", "missing field `key`"},
      {R"({"type":"set_request_headers","entries":[{"key":"a","value":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"set_request_headers","entries":[{"key":null,"value":"1"}]})", "invalid type: null, expected a string"},
      {R"({"type":"set_request_headers","entries":[[]]})",
       "invalid length 0, expected struct ModifyHeaderEntryConfig with 2 elements"},
      {R"({"type":"set_request_headers","entries":[["Accept"]]})",
       "invalid length 1, expected struct ModifyHeaderEntryConfig with 2 elements"},
      {R"({"type":"set_request_headers","entries":[["a","b","c"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"set_request_headers","entries":[["a",2]]})", "invalid type: integer `2`, expected a string"},
      {R"({"type":"set_request_headers","entries":[{"key":"a","value":"1"},"Accept"]})",
       "invalid type: string \"Accept\", expected struct ModifyHeaderEntryConfig"},
      {R"({"type":"set_request_headers","entries":[null]})", "invalid type: null, expected struct ModifyHeaderEntryConfig"},
      {R"({"type":"rename_request_headers","entries":[{"old_key":"a","new_key":"b"}]})", "missing field `oldKey`"},
      {R"({"type":"rename_request_headers","entries":[{"oldKey":"a"}]})", "missing field `newKey`"},
      {R"({"type":"rename_request_headers","entries":[{"oldKey":"a","newKey":true}]})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"type":"rename_request_headers","entries":[["a"]]})",
       "invalid length 1, expected struct RenameHeaderEntryConfig with 2 elements"},
      {R"({"type":"rename_request_headers","entries":[["a","b","c"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"rename_request_headers","entries":[5]})", "invalid type: integer `5`, expected struct RenameHeaderEntryConfig"},
      // The entries of a form body are the same records.
      {R"({"type":"replace_request_body","bodyType":"raw","content":"","formEntries":[{"key":"a"}]})",
       "missing field `value`"},
      {R"({"type":"replace_request_body","bodyType":"raw","content":"","formEntries":[["a"]]})",
       "invalid length 1, expected struct ModifyHeaderEntryConfig with 2 elements"},
  };
  expect_errors<TypeParam>(cases);
}

TYPED_TEST(TwinOperationTest, UnreadableBodyTypes) {
  const char* const words = "expected one of `json`, `raw`, `x-www-form-urlencoded`";
  const std::pair<const char*, std::string> types[] = {
      {R"("JSON")", std::string("unknown variant `JSON`, ") + words},
      {R"("Raw")", std::string("unknown variant `Raw`, ") + words},
      {R"("form")", std::string("unknown variant `form`, ") + words},
      {R"({"Raw":null})", std::string("unknown variant `Raw`, ") + words},
      {R"({"raw":1})", "invalid type: integer `1`, expected unit"},
      {R"({"raw":[]})", "invalid type: sequence, expected unit"},
      {R"({"raw":{"a":null}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"raw":null,"json":null})", "invalid value: map, expected map with a single key"},
      // Positions are no words here.
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {R"(["raw"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [type, error] : types) {
    const std::string input = TypeParam::words(
        std::string(R"({"type":"replace_request_body","content":"","bodyType":)") + type + "}");
    EXPECT_EQ(read_op_error<TypeParam>(input), error) << input;
  }
}

TYPED_TEST(TwinOperationTest, UnreadableReplaceBodies) {
  const ErrorCase cases[] = {
      {R"({"type":"replace_request_body"})", "missing field `bodyType`"},
      {R"({"type":"replace_request_body","content":"x"})", "missing field `bodyType`"},
      {R"({"type":"replace_request_body","bodyType":"raw"})", "missing field `content`"},
      {R"({"type":"replace_request_body","bodyType":"raw","content":null})", "invalid type: null, expected a string"},
      {R"({"type":"replace_request_body","bodyType":"raw","content":"","formEntries":{}})",
       "invalid type: map, expected a sequence"},
      {R"({"type":"replace_request_body","bodyType":"raw","content":"","contentType":1})",
       "invalid type: integer `1`, expected a string"},
      // The first failure in entry order comes before a missing key.
      {R"({"type":"replace_request_body","contentType":[]})", "invalid type: sequence, expected a string"},
      {R"(["replace_request_body"])",
       "invalid length 0, expected struct variant ModifyRequestOperationConfig::ReplaceRequestBody with 4 elements"},
      {R"(["replace_request_body","raw","x",null])",
       "invalid length 3, expected struct variant ModifyRequestOperationConfig::ReplaceRequestBody with 4 elements"},
      {R"(["replace_request_body","raw","x",null,null,null])", "invalid length 5, expected 4 elements in sequence"},
  };
  expect_errors<TypeParam>(cases);
}

TYPED_TEST(TwinOperationTest, UnreadablePatches) {
  const ErrorCase cases[] = {
      {R"({"type":"patch_json_request_body"})", "missing field `operations`"},
      {R"({"type":"patch_json_request_body","operations":null})", "invalid type: null, expected a sequence"},
      {R"(["patch_json_request_body"])",
       "invalid length 0, expected struct variant ModifyRequestOperationConfig::PatchJsonRequestBody with 1 element"},
      {R"(["patch_json_request_body",[],[]])", "invalid length 2, expected 1 element in sequence"},
      // One patch object.
      {R"({"type":"patch_json_request_body","operations":[5]})",
       "invalid type: integer `5`, expected internally tagged enum JsonPatchOperationConfig"},
      {R"({"type":"patch_json_request_body","operations":["set"]})",
       "invalid type: string \"set\", expected internally tagged enum JsonPatchOperationConfig"},
      {R"({"type":"patch_json_request_body","operations":[{"path":"$.a","value":1}]})", "missing field `op`"},
      {R"({"type":"patch_json_request_body","operations":[[]]})", "missing field `op`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"SET","path":"$.a","value":1}]})",
       "unknown variant `SET`, expected one of `set`, `remove`, `rename`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"remove","path":"$"},{"op":"move"}]})",
       "unknown variant `move`, expected one of `set`, `remove`, `rename`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":3,"path":"$.a"}]})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"patch_json_request_body","operations":[[3,"$.a"]]})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"patch_json_request_body","operations":[{"op":-1,"path":"$.a"}]})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"patch_json_request_body","operations":[{"op":1.0,"path":"$.a"}]})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":"patch_json_request_body","operations":[{"op":null}]})",
       "invalid type: null, expected variant identifier"},
      // The tag is decoded before the pairs ahead of it.
      {R"({"type":"patch_json_request_body","operations":[{"path":5,"op":"bogus"}]})",
       "unknown variant `bogus`, expected one of `set`, `remove`, `rename`"},
      // Variant bodies, missing keys settled in declaration order.
      {R"({"type":"patch_json_request_body","operations":[{"op":"set"}]})", "missing field `path`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"set","value":1}]})", "missing field `path`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"set","path":"$"}]})", "missing field `value`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"remove","value":1}]})", "missing field `path`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"rename","path":"$.a"}]})", "missing field `from`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"rename","to":"b"}]})", "missing field `from`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"rename","from":"a"}]})", "missing field `to`"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"remove","path":1}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"set","path":null,"value":1}]})",
       "invalid type: null, expected a string"},
      {R"({"type":"patch_json_request_body","operations":[{"op":"rename","from":"a","to":{}}]})",
       "invalid type: map, expected a string"},
      // Array forms, counted after the tag.
      {R"({"type":"patch_json_request_body","operations":[["set"]]})",
       "invalid length 0, expected struct variant JsonPatchOperationConfig::Set with 2 elements"},
      {R"({"type":"patch_json_request_body","operations":[["set","$"]]})",
       "invalid length 1, expected struct variant JsonPatchOperationConfig::Set with 2 elements"},
      {R"({"type":"patch_json_request_body","operations":[["set","$",1,2]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"patch_json_request_body","operations":[["remove"]]})",
       "invalid length 0, expected struct variant JsonPatchOperationConfig::Remove with 1 element"},
      {R"({"type":"patch_json_request_body","operations":[["remove","$","x"]]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"patch_json_request_body","operations":[["rename","a"]]})",
       "invalid length 1, expected struct variant JsonPatchOperationConfig::Rename with 2 elements"},
      {R"({"type":"patch_json_request_body","operations":[["rename","a","b","c"]]})",
       "invalid length 3, expected 2 elements in sequence"},
  };
  expect_errors<TypeParam>(cases);
}

TYPED_TEST(TwinOperationTest, UnreadableTextReplacements) {
  const ErrorCase cases[] = {
      {R"({"type":"text_replace_request_body"})", "missing field `find`"},
      {R"({"type":"text_replace_request_body","replace":"b"})", "missing field `find`"},
      {R"({"type":"text_replace_request_body","find":"a"})", "missing field `replace`"},
      {R"({"type":"text_replace_request_body","find":null,"replace":"b"})", "invalid type: null, expected a string"},
      // A wrong type is reported before the missing `replace`.
      {R"({"type":"text_replace_request_body","find":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"text_replace_request_body","find":"a","replace":"b","replaceAll":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["text_replace_request_body","a","b",null])",
       "invalid length 3, expected struct variant ModifyRequestOperationConfig::TextReplaceRequestBody with 4 elements"},
      {R"(["text_replace_request_body","a","b",null,null,null])", "invalid length 5, expected 4 elements in sequence"},
  };
  expect_errors<TypeParam>(cases);
}

}  // namespace
}  // namespace vantrel::rules
