#include "rules/response_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::rules {
namespace {

using Op = ResponseFilterComparisonConfig;
using Text = std::optional<std::string_view>;

TEST(CompareFilterTextTest, Table) {
  utils::ScopedProcessRegistry registry;
  testing_support::LogCapture capture;
  constexpr Text none = std::nullopt;
  struct Case {
    Text actual;
    Op op;
    Text expected;
    bool result;
  };
  const Case cases[] = {
      {"a", Op::Eq, "a", true},
      {"a", Op::Eq, "A", false},
      {"a", Op::Equals, "a", true},
      {none, Op::Eq, none, true},
      {none, Op::Equals, "a", false},
      {"a", Op::Eq, none, false},
      {"", Op::Eq, "", true},
      {"a", Op::Neq, "b", true},
      {"a", Op::Neq, "a", false},
      {none, Op::Neq, "a", true},
      {none, Op::Neq, none, false},
      {"a", Op::Neq, none, true},
      {"application/json", Op::Contains, "json", true},
      {"APPLICATION/JSON", Op::Contains, "json", false},
      {"a", Op::Contains, "", true},
      {"", Op::Contains, "", true},
      {none, Op::Contains, "", false},
      {"a", Op::Contains, none, false},
      {"a", Op::Exists, "zzz", true},
      {"", Op::Exists, none, true},
      {none, Op::Exists, "a", false},
      {"error 42", Op::Regex, R"(\d+$)", true},
      {"error", Op::Regex, "^rr", false},
      {"a\nb", Op::Regex, "a.b", false},  // "." does not match a line feed
      {"x", Op::Regex, "", true},
      {none, Op::Regex, ".*", false},
      {"x", Op::Regex, none, false},
      {"(", Op::Regex, "(", false},  // does not compile
      {"b", Op::Gt, "a", false},
      {"a", Op::Lt, "b", false},
      {"a", Op::Gte, "a", false},
      {"a", Op::Lte, "a", false},
      {none, Op::Lte, none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_filter_text(c.actual, c.op, c.expected), c.result)
        << c.actual.value_or("<none>") << " " << static_cast<int>(c.op) << " " << c.expected.value_or("<none>");
  }
}

ResponseFilterConfig filter(std::string_view json) { return testing_support::read<ResponseFilterConfig>(json); }

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(EvaluateResponseFilterTest, Verdicts) {
  utils::ScopedProcessRegistry registry;
  testing_support::LogCapture capture;
  const utils::HeaderMap json_headers{{"Content-Type", "application/json; charset=utf-8"}, {"X-Trace", "abc"}};
  const utils::HeaderMap upper_headers{{"content-type", "APPLICATION/JSON"}};
  const utils::HeaderMap none;
  struct Case {
    const char* name;
    const char* filter;
    const utils::HeaderMap& headers;
    std::optional<std::string_view> body;
    std::uint16_t status;
    ResponseSourceConfig source;
    ResponseFilterEvaluation expected;
  };
  using S = ResponseSourceConfig;
  const Case cases[] = {
      {"empty or", R"({"logic":"or","conditions":[]})", none, std::nullopt, 500, S::Remote, {{"empty_conditions"}, true}},
      {"empty and", R"({})", none, std::nullopt, 500, S::Remote, {{"empty_conditions"}, true}},
      {"status and content type",
       R"({"logic":"and","conditions":[{"field":"status","op":"eq","value":200},
                                       {"field":"content_type","op":"contains","value":"json"}]})",
       json_headers, std::nullopt, 200, S::Remote,
       {{"status Eq 200 (actual=200)", "content_type Contains json"}, true}},
      {"content type contains is case-sensitive",
       R"({"logic":"and","conditions":[{"field":"status","op":"eq","value":200},
                                       {"field":"content_type","op":"contains","value":"json"}]})",
       upper_headers, std::nullopt, 200, S::Remote,
       {{"status Eq 200 (actual=200)", "content_type Contains json"}, false}},
      {"or, nothing holds",
       R"({"logic":"or","conditions":[{"field":"status","op":"gte","value":500},
                                      {"field":"body","op":"contains","value":"error"}]})",
       none, "not found", 404, S::Remote, {{"status Gte 500 (actual=404)", "body Contains error"}, false}},
      {"or, the last holds",
       R"({"logic":"or","conditions":[{"field":"status","op":"gte","value":500},
                                      {"field":"body","op":"contains","value":"found"}]})",
       none, "not found", 404, S::Remote, {{"status Gte 500 (actual=404)", "body Contains found"}, true}},
      {"and, every condition judged after a failure",
       R"({"logic":"and","conditions":[{"field":"status","op":"lt","value":300},
                                       {"field":"header","key":"x-trace","op":"exists"},
                                       {"field":"response_source","op":"eq","value":"remote"}]})",
       json_headers, std::nullopt, 302, S::Remote,
       {{"status Lt 300 (actual=302)", "header x-trace Exists None", "response_source Eq Remote"}, false}},
      {"header key in another case",
       R"({"conditions":[{"field":"header","key":"X-TRACE","op":"equals","value":"abc"}]})", json_headers,
       std::nullopt, 200, S::Remote, {{R"(header X-TRACE Equals Some("abc"))"}, true}},
      {"header without value, missing", R"({"conditions":[{"field":"header","key":"x-gone","op":"eq"}]})", none,
       std::nullopt, 200, S::Remote, {{"header x-gone Eq None"}, true}},
      {"header without value, present", R"({"conditions":[{"field":"header","key":"x-trace","op":"eq"}]})",
       json_headers, std::nullopt, 200, S::Remote, {{"header x-trace Eq None"}, false}},
      {"header neq, missing",
       R"({"conditions":[{"field":"header","key":"x-gone","op":"neq","value":"a\"b"}]})", none, std::nullopt, 200,
       S::Remote, {{R"(header x-gone Neq Some("a\"b"))"}, true}},
      {"content type missing", R"({"conditions":[{"field":"content_type","op":"neq","value":"text/html"}]})", none,
       std::nullopt, 200, S::Remote, {{"content_type Neq text/html"}, true}},
      {"status gt", R"({"conditions":[{"field":"status","op":"gt","value":399}]})", none, std::nullopt, 404,
       S::Remote, {{"status Gt 399 (actual=404)"}, true}},
      {"status with a text operator", R"({"conditions":[{"field":"status","op":"contains","value":4}]})", none,
       std::nullopt, 404, S::Remote, {{"status Contains 4 (actual=404)"}, false}},
      {"status neq, negative value", R"({"conditions":[{"field":"status","op":"neq","value":-1}]})", none,
       std::nullopt, 0, S::Remote, {{"status Neq -1 (actual=0)"}, true}},
      {"status lte equals", R"({"conditions":[{"field":"status","op":"lte","value":204}]})", none, std::nullopt, 204,
       S::Remote, {{"status Lte 204 (actual=204)"}, true}},
      {"body regex", R"({"conditions":[{"field":"body","op":"regex","value":"^\\{\"ok\":true"}]})", none,
       R"({"ok":true})", 200, S::Remote, {{R"(body Regex ^\{"ok":true)"}, true}},
      {"bad regex", R"({"conditions":[{"field":"body","op":"regex","value":"("}]})", none, "(", 200, S::Remote,
       {{"body Regex ("}, false}},
      {"source local", R"({"conditions":[{"field":"response_source","op":"equals","value":"local"}]})", none,
       std::nullopt, 200, S::Local, {{"response_source Equals Local"}, true}},
      {"source neq", R"({"conditions":[{"field":"response_source","op":"neq","value":"local"}]})", none,
       std::nullopt, 200, S::Remote, {{"response_source Neq Local"}, true}},
      {"source gt", R"({"conditions":[{"field":"response_source","op":"gt","value":"remote"}]})", none,
       std::nullopt, 200, S::Remote, {{"response_source Gt Remote"}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const std::uint8_t>> body;
    if (c.body) body = bytes(*c.body);
    const ResponseView view{.headers = c.headers, .body = body, .status = c.status, .source = c.source};
    const ResponseFilterEvaluation got = evaluate_response_filter(filter(c.filter), view);
    EXPECT_EQ(got.details, c.expected.details);
    EXPECT_EQ(got.matched, c.expected.matched);
  }
}

TEST(EvaluateResponseFilterTest, BodyConditions) {
  utils::ScopedProcessRegistry registry;
  const utils::HeaderMap headers;
  struct Case {
    const char* op;
    const char* value;
    std::optional<std::string_view> body;
    bool matched;
  };
  const Case cases[] = {
      // No body in the view.
      {"contains", "", std::nullopt, false},
      {"regex", ".*", std::nullopt, false},
      {"exists", "", std::nullopt, false},
      {"neq", "x", std::nullopt, true},
      {"eq", "", std::nullopt, false},
      // An empty body is a body.
      {"exists", "", "", true},
      {"eq", "", "", true},
      // Bytes that are not UTF-8 read as U+FFFD.
      {"eq", "a\xEF\xBF\xBD" "b", "a\xFF" "b", true},
      {"contains", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xC3\x28\xFF", false},
      {"contains", "\xEF\xBF\xBD(\xEF\xBF\xBD", "\xC3\x28\xFF", true},
      {"regex", "^caf\xC3\xA9$", "caf\xC3\xA9", true},
      {"contains", "ERROR", "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.value);
    std::optional<std::span<const std::uint8_t>> body;
    if (c.body) body = bytes(*c.body);
    const std::string json = std::string(R"({"conditions":[{"field":"body","op":")") + c.op + R"(","value":")" +
                             c.value + R"("}]})";
    const ResponseView view{.headers = headers, .body = body, .status = 200, .source = ResponseSourceConfig::Remote};
    EXPECT_EQ(evaluate_response_filter(filter(json), view).matched, c.matched);
  }
}

}  // namespace
}  // namespace vantrel::rules
