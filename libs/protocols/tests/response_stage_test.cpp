// The response stage over a response held in memory: which route runs, what
// each step sees, the extra headers, the response source the filters see, and
// the framing it leaves; and the rule state's builders.
#include "protocols/engines/http1/response_stage.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/breakpoint/manager.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "support/log_capture.hpp"
#include "support/rule_settings.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace stage = rules::response_stage;
using Op = rules::ModifyResponseOperationConfig;
using rules::ResponseSourceConfig;

stage::MapLocal missing_file(std::uint16_t missing_status) {
  stage::MapLocal answer;
  answer.file_path = "/nonexistent/vantrel-test/file.txt";
  answer.status_code = 200;
  answer.missing_status_code = missing_status;
  return answer;
}

Op set_header(std::string name, std::string value) {
  return Op::SetResponseHeaders{{{std::move(name), std::move(value)}}};
}

rules::ResponseFilterConfig source_is(ResponseSourceConfig source) {
  rules::ResponseFilterConfig filter;
  filter.conditions.push_back(
      rules::ResponseConditionConfig::ResponseSource{rules::ResponseFilterComparisonConfig::Eq, source});
  return filter;
}

rules::DeferredResponseRule filtered(std::string id, std::optional<rules::ResponseFilterConfig> filter,
                                     std::vector<rules::DeferredResponseAction> actions) {
  rules::DeferredResponseRule rule;
  rule.rule_id = std::move(id);
  rule.response_filter = std::move(filter);
  rule.actions = std::move(actions);
  return rule;
}

Http1Response upstream_response() {
  Http1Response r;
  r.status_code = 200;
  r.reason_phrase = "OK";
  r.headers = {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}};
  r.set_cookies = {"up=1"};
  r.body = Body{'u', 'p'};
  return r;
}

std::string text(const std::optional<Body>& body) { return body ? std::string(body->begin(), body->end()) : "<none>"; }

class ResponseStageTest : public ::testing::Test {
 protected:
  ResponseStageTest() {
    // Installed, so the breakpoint step stays quiet.
    EXPECT_TRUE(core::breakpoint::set_global_breakpoint_manager(std::make_shared<core::breakpoint::BreakpointManager>(5)));
  }

  utils::Result<void> run(Http1Response& response) {
    return utils::block_on(runtime_, send_synthetic_response(response, state_));
  }

  utils::Runtime runtime_{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  ExchangeRuleState state_;
};

TEST_F(ResponseStageTest, ALocalAnswerReplacesEverythingAndTakesItsStatusPhrase) {
  for (const auto& [status, phrase] : {std::pair{418, "Unknown"}, std::pair{302, "Found"}, std::pair{404, "Not Found"}}) {
    state_.outcome.map_local = missing_file(static_cast<std::uint16_t>(status));
    auto r = upstream_response();
    r.reason_phrase = "Kept?";
    ASSERT_TRUE(run(r));
    EXPECT_EQ(r.status_code, status);
    EXPECT_EQ(r.reason_phrase, phrase);
    EXPECT_TRUE(r.set_cookies.empty());
    EXPECT_EQ(find_header(r, "Transfer-Encoding"), nullptr);
    ASSERT_NE(find_header(r, "Content-Length"), nullptr);
    EXPECT_EQ(*find_header(r, "Content-Length"), std::to_string(r.body->size()));
  }
}

TEST_F(ResponseStageTest, ResponseActionsRunInOrderOnWhatTheEarlierOnesLeft) {
  state_.outcome.response_actions = {missing_file(404), stage::Modify{{set_header("X-After", "1")}}};
  state_.extra_response_headers = HeaderMap{{"X-Extra", "e"}};
  auto r = upstream_response();
  ASSERT_TRUE(run(r));
  EXPECT_EQ(r.status_code, 404);
  ASSERT_NE(find_header(r, "X-After"), nullptr);
  // The modify action applies the extra headers with its operations.
  ASSERT_NE(find_header(r, "X-Extra"), nullptr);
  EXPECT_NE(text(r.body), "up");
}

TEST_F(ResponseStageTest, TheFirstRouteThatAppliesIsTheOnlyOne) {
  // Filter-guarded rules take the first route: the response actions wait.
  state_.outcome.deferred_response_rules = {filtered("f", std::nullopt, {stage::Modify{{set_header("X-F", "1")}}})};
  state_.outcome.response_actions = {stage::Modify{{set_header("X-A", "1")}}};
  auto r = upstream_response();
  ASSERT_TRUE(run(r));
  EXPECT_NE(find_header(r, "X-F"), nullptr);
  EXPECT_EQ(find_header(r, "X-A"), nullptr);

  state_.outcome.deferred_response_rules.clear();
  r = upstream_response();
  ASSERT_TRUE(run(r));
  EXPECT_NE(find_header(r, "X-A"), nullptr);

  // Neither: only the extra headers (and the breakpoints, none here).
  state_.outcome.response_actions.clear();
  state_.extra_response_headers = HeaderMap{{"X-M", "1"}};
  r = upstream_response();
  ASSERT_TRUE(run(r));
  EXPECT_NE(find_header(r, "X-M"), nullptr);
  EXPECT_EQ(find_header(r, "X-A"), nullptr);
}

TEST_F(ResponseStageTest, FiltersSeeWhereTheResponseCameFrom) {
  utils::ScopedProcessRegistry registry;
  testing_support::apply_rule_logging(true);
  struct Case {
    std::string name;
    std::optional<ResponseSourceConfig> source;
    bool local_answer;
    bool local_matches;
  };
  const Case cases[] = {
      {"unset, with a local answer", std::nullopt, true, true},
      {"unset, from the destination", std::nullopt, false, false},
      {"set remote beats the local answer", ResponseSourceConfig::Remote, true, false},
      {"set local", ResponseSourceConfig::Local, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.response_source = c.source;
    state_.outcome.map_local = c.local_answer ? std::optional(missing_file(404)) : std::nullopt;
    state_.outcome.deferred_response_rules = {
        filtered("local", source_is(ResponseSourceConfig::Local), {stage::Modify{{set_header("X-Local", "1")}}})};
    testing_support::LogCapture logs;
    auto r = upstream_response();
    ASSERT_TRUE(run(r));
    EXPECT_EQ(find_header(r, "X-Local") != nullptr, c.local_matches);
    // The trace is written whether or not the filter matched.
    const auto messages = logs.messages("vantrel_protocols::engines::http1::helper");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("[规则追踪][响应过滤][HTTP/1] rule_id=local source="));
    EXPECT_NE(messages[0].find(c.local_matches ? "matched=true" : "matched=false"), std::string::npos);
  }
  testing_support::apply_rule_logging(false);
}

TEST_F(ResponseStageTest, ExtraHeadersWaitForBodyOperationsOrGoOnDirectly) {
  state_.extra_response_headers = HeaderMap{{"X-Extra", "new"}};
  // No work at all: route three sets them.
  auto r = upstream_response();
  r.headers.emplace_back("X-Extra", "old");
  ASSERT_TRUE(run(r));
  EXPECT_EQ(*find_header(r, "X-Extra"), "new");

  // A filter-guarded rule without modifications: set at the end of route one.
  state_.outcome.deferred_response_rules = {
      filtered("delay", std::nullopt, {stage::Delay{rules::DelayMsConfig::Fixed{0}}})};
  r = upstream_response();
  ASSERT_TRUE(run(r));
  EXPECT_EQ(*find_header(r, "X-Extra"), "new");

  // A filtered-out modification still counts as a body operation: nothing sets them.
  state_.outcome.deferred_response_rules = {
      filtered("never", source_is(ResponseSourceConfig::Local), {stage::Modify{{set_header("X-M", "1")}}})};
  r = upstream_response();
  ASSERT_TRUE(run(r));
  EXPECT_EQ(find_header(r, "X-Extra"), nullptr);
}

// A rewrite that cannot apply (a body that is no UTF-8, a regex RE2 refuses)
// stops its own list, keeping what came before it, and says so once; the
// stage goes on and the response is sent as it stands.
TEST_F(ResponseStageTest, AFailingModificationStopsItsListAndTheStageGoesOn) {
  Op::TextReplaceResponseBody bad_pattern{"(?<=h)ello", "x", true, {}};
  state_.session_id = "sess-9";
  state_.outcome.response_actions = {
      stage::Modify{{set_header("X-Before", "1")}},
      stage::Modify{{bad_pattern, set_header("X-Pattern-After", "1")}},
      stage::Modify{{Op::ReplaceResponseBody{rules::ReplaceBodyTypeConfig::Raw, "\xFF", {}, {}},
                     set_header("X-Same", "1"), Op::TextReplaceResponseBody{"a", "b", false, {}},
                     set_header("X-Same-After", "1")}},
      stage::Modify{{set_header("X-After", "1")}},
  };
  testing_support::LogCapture logs("warn");
  auto r = upstream_response();
  ASSERT_TRUE(run(r));
  EXPECT_NE(find_header(r, "X-Before"), nullptr);
  EXPECT_NE(find_header(r, "X-Same"), nullptr);
  EXPECT_EQ(find_header(r, "X-Same-After"), nullptr);
  EXPECT_EQ(find_header(r, "X-Pattern-After"), nullptr);
  EXPECT_NE(find_header(r, "X-After"), nullptr);
  EXPECT_EQ(text(r.body), "\xFF");
  // The framing is fixed to the body as it stands.
  EXPECT_EQ(find_header(r, "Transfer-Encoding"), nullptr);
  const auto messages = logs.messages("vantrel_protocols::engines::http1::helper");
  ASSERT_EQ(messages.size(), 2u) << logs.joined();
  EXPECT_EQ(messages[0],
            "[规则应用] 修改动作未能完成，消息按已完成的修改继续 | session_id=sess-9 error=Rule action failed: "
            "Invalid regex pattern: invalid perl operator: (?<");
  EXPECT_TRUE(messages[1].starts_with("[规则应用] 修改动作未能完成，消息按已完成的修改继续 | session_id=sess-9 "
                                      "error=Rule action failed: Body is not valid UTF-8: "))
      << messages[1];
}

// An offline step ends the stage with the cut: what came before it stays,
// nothing after it runs, and the caller writes nothing.
TEST_F(ResponseStageTest, AnOfflineStepEndsTheStageWithTheCut) {
  for (const bool filtered_rule : {false, true}) {
    SCOPED_TRACE(filtered_rule ? "behind a response filter" : "response actions");
    state_.outcome = {};
    if (filtered_rule) {
      state_.outcome.deferred_response_rules = {filtered(
          "off", std::nullopt,
          {stage::Modify{{set_header("X-Before", "1")}}, stage::Offline{}, stage::Modify{{set_header("X-After", "1")}}})};
    } else {
      state_.outcome.response_actions = {stage::Modify{{set_header("X-Before", "1")}}, stage::Offline{},
                                         stage::Modify{{set_header("X-After", "1")}}};
    }
    auto r = upstream_response();
    const auto got = run(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(shared::is_simulated_offline_cut(got.error())) << got.error();
    EXPECT_EQ(got.error().to_string(), "Simulated offline network");
    EXPECT_NE(find_header(r, "X-Before"), nullptr);
    EXPECT_EQ(find_header(r, "X-After"), nullptr);
  }
  // A filter that does not match keeps the response.
  state_.outcome = {};
  state_.outcome.deferred_response_rules = {
      filtered("off", source_is(ResponseSourceConfig::Local), {stage::Offline{}})};
  auto r = upstream_response();
  EXPECT_TRUE(run(r));
}

TEST_F(ResponseStageTest, DelaysWaitTheirTime) {
  state_.outcome.response_actions = {stage::Delay{rules::DelayMsConfig::Fixed{60}}};
  auto r = upstream_response();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(r));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST(ExchangeRuleStateTest, BuildersTakeTheConnectionsSettings) {
  core::RoutingSnapshot routing;
  routing.rate_limits.response_speed = rules::SpeedLimitConfig{100, std::nullopt};
  routing.request_body_threshold_bytes = 10;
  routing.response_body_threshold_bytes = 20;
  routing.capture_full_body_enabled = true;
  routing.body_size_limit = 30;
  rules::RuleApplyOutcome outcome;
  outcome.breakpoints.push_back({});
  const auto matched = ExchangeRuleState::for_request(outcome, "s-1", routing);
  EXPECT_EQ(matched.outcome, outcome);
  EXPECT_EQ(matched.session_id, "s-1");
  EXPECT_EQ(matched.rate_limit_presets, routing.rate_limits);
  EXPECT_EQ(matched.body_capture, (BodyCaptureSettings{10, 20, true}));
  EXPECT_EQ(matched.body_size_limit, 30u);
  EXPECT_EQ(matched.response_source, ResponseSourceConfig::Remote);
  EXPECT_FALSE(matched.request_stage_done);

  // No rule matched, yet the presets still limit the response.
  const auto plain = ExchangeRuleState::without_rules(routing.rate_limits, BodyCaptureSettings{1, 2, false});
  EXPECT_EQ(plain.outcome, rules::RuleApplyOutcome{});
  EXPECT_FALSE(plain.response_source.has_value());
  const auto throttle = plain.effective_throttle();
  ASSERT_TRUE(throttle.has_value());
  EXPECT_EQ(throttle->response_kbps, 100u);
}

}  // namespace
}  // namespace vantrel::protocols::http1
