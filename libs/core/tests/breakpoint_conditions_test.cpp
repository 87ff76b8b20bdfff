#include "core/breakpoint/conditions.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vantrel::core::breakpoint {
namespace {

using rules::BreakpointCondition;
using rules::BreakpointConditionGroup;
using Op = rules::BreakpointOperator;
constexpr auto kRequest = BreakpointStage::Request;
constexpr auto kResponse = BreakpointStage::Response;
constexpr std::optional<bool> kYes = true;
constexpr std::optional<bool> kNo = false;
constexpr std::optional<bool> kNoResult = std::nullopt;

BreakpointRequestSnapshot request() {
  BreakpointRequestSnapshot r;
  r.method = "GET";
  r.url = "http://a.test/items?id=7";
  r.headers = {{"X-Token", "abc"}, {"x-token", "second"}, {"Content-Length", "42"}};
  r.body_kind = BodyPreviewKind::Text;
  r.body_text = "hello world";
  r.body = r.body_text;
  return r;
}

BreakpointResponseSnapshot response(std::uint16_t status = 404) {
  BreakpointResponseSnapshot r;
  r.status_code = status;
  r.headers = {{"Retry-After", "1.5e1"}};
  // A binary body: neither body member is set.
  r.body_kind = BodyPreviewKind::Binary;
  r.body_base64 = "AAE=";
  return r;
}

TEST(BreakpointConditionTest, FieldsAndOperators) {
  const auto req = request();
  const auto resp = response();
  const auto redirect = response(302);
  BreakpointRequestSnapshot edited = request();
  edited.body_text.reset();
  edited.body = "edited";
  struct Case {
    const char* field;
    Op op;
    const char* value;
    BreakpointStage stage;
    std::optional<bool> expected;
    const BreakpointResponseSnapshot* response = nullptr;
    const BreakpointRequestSnapshot* request = nullptr;
  };
  const Case cases[] = {
      // Field keys are trimmed and lower-cased, values compared exactly.
      {"METHOD", Op::Eq, "GET", kRequest, kYes},
      {"method", Op::Eq, "get", kRequest, kNo},
      {"  Url ", Op::Contains, "/items", kRequest, kYes},
      {"url", Op::NotContains, "/items", kRequest, kNo},
      {"url", Op::Contains, "", kRequest, kYes},
      {"url", Op::NotEq, "x", kRequest, kYes},
      {"url", Op::Exists, "", kRequest, kYes},
      // Fields of the other stage give no result at all.
      {"url", Op::Eq, "anything", kResponse, kNoResult},
      {"method", Op::Exists, "", kResponse, kNoResult},
      {"status", Op::Eq, "404", kRequest, kNoResult},
      // Status as decimal text, compared as numbers.
      {"status", Op::Eq, "404", kResponse, kYes},
      {"status", Op::Gte, "400", kResponse, kYes},
      {"status", Op::Gte, "400", kResponse, kNo, &redirect},
      {"status", Op::Lt, "4e2", kResponse, kYes, &redirect},
      {"status", Op::Lte, "302.0", kResponse, kYes, &redirect},
      {"status", Op::Gt, "abc", kResponse, kNo},
      {"status", Op::Lt, " 500", kResponse, kNo},
      {"status", Op::Lt, "500 ", kResponse, kNo},
      {"status", Op::Lt, "inf", kResponse, kYes},
      {"status", Op::Gt, "-Infinity", kResponse, kYes},
      {"status", Op::Gt, "NaN", kResponse, kNo},
      {"status", Op::Lte, "nan", kResponse, kNo},
      {"status", Op::Gt, "+1e-400", kResponse, kYes},
      {"status", Op::Lt, "1e400", kResponse, kYes},
      {"status", Op::Gt, ".5", kResponse, kYes},
      {"status", Op::Gt, "5.", kResponse, kYes},
      {"status", Op::Gt, ".", kResponse, kNo},
      {"status", Op::Gt, "1e", kResponse, kNo},
      {"status", Op::Gt, "0x10", kResponse, kNo},
      {"status", Op::Gt, "nan(1)", kResponse, kNo},
      // Headers: the first whose name matches ignoring ASCII case.
      {" Header:X-Token ", Op::Eq, "abc", kRequest, kYes},
      {"header:x-token", Op::Eq, "second", kRequest, kNo},
      {"header: x-token", Op::Exists, "", kRequest, kNo},
      {"header: x-token", Op::NotEq, "abc", kRequest, kNo},
      {"header:", Op::Exists, "", kRequest, kNo},
      {"header:content-length", Op::Gt, "41.5", kRequest, kYes},
      {"header:retry-after", Op::Eq, "1.5e1", kResponse, kYes},
      {"header:retry-after", Op::Gte, "15", kResponse, kYes},
      {"header:x-token", Op::Exists, "", kResponse, kNo},
      // Body: the text, else the edited body; a binary body is missing.
      {"body", Op::Contains, "world", kRequest, kYes},
      {"body", Op::Eq, "edited", kRequest, kYes, nullptr, &edited},
      {"body", Op::Exists, "", kResponse, kNo},
      {"body", Op::NotContains, "x", kResponse, kNo},
      // Unknown fields never give yes.
      {"host", Op::Exists, "", kRequest, kNo},
      {"host", Op::NotEq, "x", kResponse, kNo},
      {"  ", Op::Exists, "", kRequest, kNoResult},
  };
  for (const auto& c : cases) {
    const auto* r = c.request ? c.request : &req;
    const auto* p = c.response ? c.response : &resp;
    EXPECT_EQ(evaluate_breakpoint_condition(c.stage, r, p, BreakpointCondition{c.field, c.op, c.value}), c.expected)
        << "field '" << c.field << "' value '" << c.value << "'";
  }
}

TEST(BreakpointConditionTest, UnicodeFieldNamesAndMissingSnapshots) {
  const auto req = request();
  // Full Unicode lower-casing: the Kelvin sign lower-cases to k.
  BreakpointRequestSnapshot kelvin = request();
  kelvin.headers = {{"k", "v"}};
  EXPECT_EQ(evaluate_breakpoint_condition(kRequest, &kelvin, nullptr, {"HEADER:\u212A", Op::Eq, "v"}), kYes);
  // No snapshot for the stage: the value is missing.
  EXPECT_EQ(evaluate_breakpoint_condition(kRequest, nullptr, nullptr, {"url", Op::Exists, ""}), kNo);
  EXPECT_EQ(evaluate_breakpoint_condition(kResponse, &req, nullptr, {"status", Op::NotEq, "1"}), kNo);
  EXPECT_EQ(evaluate_breakpoint_condition(kResponse, &req, nullptr, {"header:x-token", Op::Exists, ""}), kNo);

  testing_support::LogCapture logs;
  EXPECT_EQ(evaluate_breakpoint_condition(kRequest, &req, nullptr, {" \t", Op::Exists, ""}), kNoResult);
  EXPECT_EQ(logs.messages("vantrel_core::breakpoint"),
            std::vector<std::string>{"[Breakpoint] skip empty condition field"});
}

TEST(BreakpointConditionTest, GroupLogic) {
  const auto req = request();
  const BreakpointCondition yes{"method", Op::Eq, "GET"};
  const BreakpointCondition no{"method", Op::Eq, "POST"};
  const BreakpointCondition blank{"   ", Op::Eq, "GET"};
  const BreakpointCondition other_stage{"status", Op::Eq, "200"};
  struct Case {
    std::optional<std::string> logic;
    std::vector<BreakpointCondition> conditions;
    bool fires;
  };
  const Case cases[] = {
      {std::nullopt, {}, true},
      {std::nullopt, {blank, blank}, true},
      {"and", {other_stage}, true},
      {std::nullopt, {yes, no}, false},
      {std::nullopt, {yes, yes, other_stage}, true},
      {"or", {no, yes}, true},
      {"OR", {no, yes}, true},
      {"Or", {no, no}, false},
      {"oR", {no, other_stage, yes}, true},
      {"and", {no, yes}, false},
      {"xor", {no, yes}, false},
      {"", {no, yes}, false},
      {" or", {no, yes}, false},
      {"or", {other_stage, blank}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_breakpoint_conditions({c.logic, c.conditions}, kRequest, &req, nullptr), c.fires)
        << c.logic.value_or("<none>") << " with " << c.conditions.size();
  }
}

}  // namespace
}  // namespace vantrel::core::breakpoint
