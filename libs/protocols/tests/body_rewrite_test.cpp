// JSON patches and find-and-replace over bodies, shared by the HTTP/1 and
// HTTP/2 rule operations.
#include "protocols/engines/shared/body_rewrite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::protocols::shared {
namespace {

using Patch = rules::JsonPatchOperationConfig;
using testing_support::bytes;
using testing_support::text;

utils::json::Value json_value(std::string_view s) { return *utils::json::parse(s); }

std::string patched(std::string_view body, const std::vector<Patch>& ops,
                    EmptyRenameName empty = EmptyRenameName::Allow) {
  auto out = apply_json_patch(bytes(body), ops, empty);
  if (!out) return "error: " + out.error().to_string();
  return text(*out);
}

std::string replaced(std::string_view body, std::string_view find, std::string_view replace, bool regex, bool all) {
  auto out = apply_text_replace(bytes(body), find, replace, regex, all);
  if (!out) return "error: " + out.error().to_string();
  return text(*out);
}

TEST(ApplyJsonPatchTest, Operations) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Patch> ops;
    std::string expected;
  };
  const Case cases[] = {
      {"empty body is an empty object", "", {Patch::Set{"$.missing", json_value("1")}}, "{}"},
      {"set never creates", R"({"a":1})", {Patch::Set{"$.missing", json_value("2")}}, R"({"a":1})"},
      {"set on every selected element", "[1,2,3]", {Patch::Set{"$[*]", json_value(R"({"x":0})")}},
       R"([{"x":0},{"x":0},{"x":0}])"},
      {"set through recursive descent", R"({"a":1,"b":{"a":2}})", {Patch::Set{"$..a", json_value("null")}},
       R"({"a":null,"b":{"a":null}})"},
      {"set with a filter", R"([{"k":1},{"k":2}])", {Patch::Set{"$[?@.k==2].k", json_value("\"two\"")}},
       R"([{"k":1},{"k":"two"}])"},
      {"remove moves the last member into the gap", R"({"a":1,"b":2,"c":3})", {Patch::Remove{"$.a"}},
       R"({"c":3,"b":2})"},
      {"remove from an array shifts", "[0,1,2,3]", {Patch::Remove{"$[1]"}}, "[0,2,3]"},
      {"rename to a new name", R"({"a":1,"c":2,"d":3})", {Patch::Rename{"$.a", "b"}}, R"({"d":3,"c":2,"b":1})"},
      {"rename onto an existing member", R"({"a":1,"b":2,"z":3})", {Patch::Rename{"a", "b"}}, R"({"z":3,"b":1})"},
      {"rename strips $. and white space", R"({"a":1})", {Patch::Rename{"$.$. a ", " $.c"}}, R"({"$.c":1})"},
      {"rename of a dotted name", R"({"a.b":1,"a":{"b":2}})", {Patch::Rename{"a.b", "x"}}, R"({"a":{"b":2},"x":1})"},
      {"rename of an absent member", R"({"a":1})", {Patch::Rename{"missing", "x"}}, R"({"a":1})"},
      {"empty names are names", R"({"":1,"a":2})", {Patch::Rename{"", "e"}, Patch::Rename{"a", "$."}},
       R"({"e":1,"":2})"},
      {"operations see each other", R"({"a":1})",
       {Patch::Set{"$.a", json_value("[1,2]")}, Patch::Remove{"$.a[0]"}, Patch::Rename{"a", "b"}}, R"({"b":[2]})"},
      {"compact output, unchanged members", "{ \"a\" : [ 1 , 2 ],\n \"s\": \"\\u00e9\\n\" }", {},
       "{\"a\":[1,2],\"s\":\"\xC3\xA9\\n\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(patched(c.body, c.ops), c.expected) << c.name;
}

TEST(ApplyJsonPatchTest, NumbersAreWrittenFromTheirValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"1e2", "100.0"},
      {"1.50", "1.5"},
      {"0.1", "0.1"},
      {"1E-7", "1e-7"},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "18446744073709551616.0"},  // past 64 bits: a double
      {"123456789012345678901234567890", "1.2345678901234568e29"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(patched("[" + in + "]", {}), "[" + out + "]") << in;
}

TEST(ApplyJsonPatchTest, Errors) {
  struct Case {
    std::string body;
    std::vector<Patch> ops;
    std::string prefix;
  };
  const std::string failed = "error: Rule action failed: ";
  const Case cases[] = {
      {"\xC3", {}, failed + "Body is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"{\"a\":\"\xFF\"}", {}, failed + "Body is not valid UTF-8: "},
      {"{", {}, failed + "Body is not valid JSON: "},
      {" ", {}, failed + "Body is not valid JSON: "},
      {"[1e400]", {}, failed + "Body is not valid JSON: "},
      {"{} {}", {}, failed + "Body is not valid JSON: "},
      {"{}", {Patch::Set{"a", json_value("1")}}, failed + "JSONPath error: path must start with '$'"},
      {"{}", {Patch::Remove{"$["}}, failed + "JSONPath error: "},
      {"{}", {Patch::Set{"$[?length(@)>1]", json_value("1")}}, failed + "JSONPath error: "},
      {"[1]", {Patch::Rename{"a", "b"}}, failed + "Rename currently only supports top-level JSON object fields"},
      {"\"text\"", {Patch::Rename{"a", "b"}}, failed + "Rename currently only supports top-level JSON object fields"},
  };
  for (const auto& c : cases) {
    const auto out = patched(c.body, c.ops);
    EXPECT_TRUE(out.starts_with(c.prefix)) << out;
    EXPECT_GE(out.size(), c.prefix.size());
  }
}

TEST(ApplyJsonPatchTest, EmptyRenameNamesRefusedWhenAsked) {
  const std::string refused = "error: Rule action failed: Rename JSON path cannot be empty";
  EXPECT_EQ(patched("{}", {Patch::Rename{"$.", "x"}}, EmptyRenameName::Refuse), refused);
  EXPECT_EQ(patched("{}", {Patch::Rename{"a", "  "}}, EmptyRenameName::Refuse), refused);
  EXPECT_EQ(patched(R"({"a":1})", {Patch::Rename{"a", "  "}}, EmptyRenameName::Allow), R"({"":1})");
}

TEST(ApplyJsonPatchTest, HostileDocumentsFailCleanly) {
  // Nesting far past the parser's limit is refused, not recursed into.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(patched(deep, {}).starts_with("error: Rule action failed: Body is not valid JSON: ")) << patched("[]", {});
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(patched(at_limit, {Patch::Set{"$..*", json_value("0")}}), "[0]");

  // A descendant chain over a deep and wide document stops at the work limit.
  std::string wide;
  for (int level = 0; level < 100; ++level) {
    wide += '[';
    for (int i = 0; i < 500; ++i) wide += "0,";
  }
  wide += "0" + std::string(100, ']');
  EXPECT_EQ(patched(wide, {Patch::Remove{"$..*..*..*"}}),
            "error: Rule action failed: JSONPath error: query exceeds the work limit");

  // A large value set on many nodes would multiply the body.
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += "0,";
  many += "0]";
  std::string big = "[";
  for (int i = 0; i < 1000; ++i) big += "[1],";
  big += "1]";
  EXPECT_EQ(patched(many, {Patch::Set{"$[*]", json_value(big)}}),
            "error: Rule action failed: JSONPath error: query exceeds the work limit");
}

TEST(ApplyJsonPatchTest, LargeBody) {
  std::string body = "{\"items\":[";
  for (int i = 0; i < 20000; ++i) body += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"x\":true}";
  body += "]}";
  const auto out = patched(body, {Patch::Remove{"$.items[*].x"}, Patch::Set{"$.items[-1].id", json_value("-1")}});
  EXPECT_TRUE(out.starts_with("{\"items\":[{\"id\":0},{\"id\":1},")) << out.substr(0, 80);
  EXPECT_TRUE(out.ends_with(",{\"id\":19998},{\"id\":-1}]}")) << out.substr(out.size() - 80);
}

TEST(ApplyTextReplaceTest, LiteralAndRegex) {
  struct Case {
    const char* body;
    const char* find;
    const char* replace;
    bool regex;
    bool all;
    const char* expected;
  };
  const Case cases[] = {
      {"aaa", "a", "b", false, false, "baa"},
      {"aaa", "a", "b", false, true, "bbb"},
      {"aaaa", "aa", "b", false, true, "bb"},
      {"a.c abc", ".", "-", false, true, "a-c abc"},
      {"x$1", "x", "$1", false, true, "$1$1"},
      {"ab", "", "-", false, true, "-a-b-"},
      {"ab", "", "-", false, false, "-ab"},
      {"é", "", "-", false, true, "-é-"},
      {"ab12cd34", "([a-z]+)(\\d+)", "$1-$1", true, true, "ab-abcd-cd"},
      {"ab12cd34", "([a-z]+)(\\d+)", "$2", true, false, "12cd34"},
      {"k=v", "(?P<key>\\w+)=(?P<val>\\w+)", "${val}=$key $$", true, true, "v=k $"},
      {"ab", "(x)?b", "[$1]", true, true, "a[]"},
      {"ab", "", "-", true, true, "-a-b-"},
      {"baaac", "a*", "-", true, true, "-b-c-"},
      {"ABC", "b", "x", true, true, "ABC"},
      {"", "a", "b", true, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaced(c.body, c.find, c.replace, c.regex, c.all), c.expected)
        << c.body << " / " << c.find << " / " << c.regex << c.all;
  }
}

TEST(ApplyTextReplaceTest, Errors) {
  const std::string failed = "error: Rule action failed: ";
  EXPECT_EQ(replaced("a\xFF", "a", "b", false, true),
            failed + "Body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_TRUE(replaced("a\xFF", "a", "b", true, true).starts_with(failed + "Body is not valid UTF-8: "));
  // Patterns RE2 refuses: syntax errors, back-references, look-around, huge
  // repetition counts.
  for (const char* pattern : {"(a", "(a)\\1", "(?=a)", "a{1001}", "((a{100}){100}){100}"}) {
    const auto out = replaced("aaa", pattern, "b", true, true);
    EXPECT_TRUE(out.starts_with(failed + "Invalid regex pattern: ")) << pattern << ": " << out;
    EXPECT_GT(out.size(), (failed + "Invalid regex pattern: ").size()) << pattern;
  }
}

TEST(ApplyTextReplaceTest, LargeInputStaysLinear) {
  // A pattern that backtracking engines take exponential time over.
  const std::string body(200000, 'a');
  const auto out = replaced(body, "(a*)*b", "x", true, true);
  EXPECT_EQ(out, body);
}

}  // namespace
}  // namespace vantrel::protocols::shared
