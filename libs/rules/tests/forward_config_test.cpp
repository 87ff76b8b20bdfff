#include "rules/forward_config.hpp"

#include <gtest/gtest.h>

#include <set>

#include "utils/json/parse.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;

json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

template <class T>
T read(std::string_view text) {
  auto r = json::from_value<T>(j(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(T{});
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_value<T>(j(text));
  return r ? std::string("<ok>") : r.error();
}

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

}  // namespace
}  // namespace vantrel::rules
