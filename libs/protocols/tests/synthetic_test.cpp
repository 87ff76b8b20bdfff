// Responses the proxy makes itself: the HTTP/1 form, the outcome they pass the
// response stage with, the request snapshot, and the engine's two rule traces.
#include "protocols/engines/http1/synthetic.hpp"

#include <gtest/gtest.h>

#include "support/rule_settings.hpp"
#include "protocols/engines/http1/request_snapshot.hpp"
#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::protocols::http1 {
namespace {

constexpr std::string_view kEngineTarget = "vantrel_protocols::engines::http1::engine";

TEST(StatusReasonPhraseTest, TableAndUnknown) {
  struct Case {
    std::uint16_t code;
    const char* phrase;
  };
  const Case cases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {0, "Unknown"},
      {100, "Unknown"},
      {202, "Unknown"},
      {206, "Unknown"},
      {303, "Unknown"},
      {307, "Unknown"},
      {308, "Unknown"},
      {418, "Unknown"},
      {429, "Unknown"},
      {65535, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_reason_phrase(c.code), c.phrase) << c.code;
}

TEST(ToHttp1ResponseTest, CopiesWithoutAddingFields) {
  shared::SyntheticResponse s;
  s.status_code = 302;
  s.headers = {{"Location", "/next"}, {"x-Custom", "1"}, {"X-Custom", "2"}};
  s.set_cookies = {"a=1", "b=2"};
  s.body = {'h', 'i'};
  s.error_message = "ignored here";
  s.is_error = true;

  const Http1Response r = to_http1_response(s);
  EXPECT_EQ(r.status_code, 302);
  EXPECT_EQ(r.reason_phrase, "Found");
  EXPECT_EQ(r.minor_version, 1);
  EXPECT_EQ(r.headers, s.headers);
  EXPECT_EQ(r.set_cookies, s.set_cookies);
  ASSERT_TRUE(r.body.has_value());
  EXPECT_EQ(*r.body, s.body);
}

TEST(ToHttp1ResponseTest, EmptyBodyStaysPresentAndUnframed) {
  shared::SyntheticResponse s;
  s.status_code = 503;
  const Http1Response r = to_http1_response(s);
  EXPECT_EQ(r.reason_phrase, "Service Unavailable");
  ASSERT_TRUE(r.body.has_value());
  EXPECT_TRUE(r.body->empty());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.set_cookies.empty());
}

TEST(ToHttp1ResponseTest, FieldsThatWouldBreakTheHeadAreLeftOut) {
  shared::SyntheticResponse s;
  s.status_code = 200;
  s.headers = {{"X-Ok", "fine"}, {"X-Bad", "a\r\nInjected: 1"}, {"Bad Name", "v"}, {"X-Nul", std::string("a\0b", 3)}};
  s.set_cookies = {"a=1", "b=2\nc=3"};
  const Http1Response r = to_http1_response(s);
  EXPECT_EQ(r.headers, (HeaderMap{{"X-Ok", "fine"}}));
  EXPECT_EQ(r.set_cookies, std::vector<std::string>{"a=1"});
}

rules::BreakpointSpec response_breakpoint(std::string rule_id) {
  rules::BreakpointSpec spec;
  spec.rule_id = std::move(rule_id);
  spec.mode = rules::BreakpointMode::Response;
  return spec;
}

rules::DeferredResponseRule filtered_rule(std::string rule_id) {
  rules::DeferredResponseRule rule;
  rule.rule_id = std::move(rule_id);
  return rule;
}

rules::BreakpointRequestSnapshot snapshot_of(std::string method, std::string url) {
  rules::BreakpointRequestSnapshot snapshot;
  snapshot.method = std::move(method);
  snapshot.url = std::move(url);
  return snapshot;
}

core::RoutingSnapshot routing() {
  core::RoutingSnapshot snapshot;
  snapshot.rate_limits.request_speed = rules::SpeedLimitConfig{.max = 64, .burst = 128};
  snapshot.request_body_threshold_bytes = 1024;
  snapshot.response_body_threshold_bytes = 2048;
  snapshot.capture_full_body_enabled = true;
  return snapshot;
}

rules::RuleApplyOutcome request_stage_outcome() {
  rules::RuleApplyOutcome o;
  o.throttle = rules::ThrottleConfig{
      .request_kbps = 10, .request_burst_kbps = {}, .response_kbps = 20, .response_burst_kbps = {}};
  o.terminal = rules::TerminalAction{rules::TerminalAction::Offline{}};
  o.request_modifications = {
      {rules::ModifyRequestOperationConfig{rules::request_op::RewriteRequestTarget{.method = "POST", .url = {}}}}};
  o.response_modifications = {{rules::ModifyResponseOperationConfig{
      rules::response_op::RewriteResponseStatus{.status_code = 404, .status_message = {}}}}};
  o.breakpoints = {response_breakpoint("bp")};
  o.response_actions = {
      rules::ResponseStageAction{rules::ResponseStageAction::Modify{
          .operations = {rules::ModifyResponseOperationConfig{
              rules::response_op::RewriteResponseStatus{.status_code = 201, .status_message = {}}}}}},
      rules::ResponseStageAction{rules::ResponseStageAction::Delay{.delay_ms = rules::DelayMsConfig::Fixed{{5}}}},
  };
  o.deferred_response_rules = {filtered_rule("filtered")};
  rules::ResponseStageAction::MapLocal local;
  local.file_path = "/tmp/x";
  o.map_local = local;
  rules::ForwardAction::ForwardToUrl forward;
  forward.url = "http://other/";
  o.forward_to_url = forward;
  o.dns_override = "127.0.0.1";
  return o;
}

ExchangeRuleState request_stage_state() {
  ExchangeRuleState state;
  state.outcome = request_stage_outcome();
  state.request_snapshot = snapshot_of("GET", "http://h/old");
  state.session_id = "old-session";
  state.redirect_context = rules::BreakpointRedirectContext{.source_url = "a", .location = "b"};
  state.extra_response_headers = utils::HeaderMap{{"X-Extra", "1"}};
  state.response_source = rules::ResponseSourceConfig::Remote;
  return state;
}

TEST(ForSyntheticResponseTest, KeepsTheResponseStageOfTheMatchedRules) {
  const auto previous = request_stage_state();
  const auto state = for_synthetic_response(routing(), &previous.outcome, "s-1");

  EXPECT_EQ(state.rate_limit_presets, routing().rate_limits);
  EXPECT_EQ(state.body_capture, (BodyCaptureSettings{1024, 2048, true}));
  EXPECT_EQ(state.session_id, "s-1");
  EXPECT_EQ(state.response_source, rules::ResponseSourceConfig::Local);

  const auto& o = state.outcome;
  EXPECT_EQ(o.throttle, previous.outcome.throttle);
  EXPECT_EQ(o.breakpoints, previous.outcome.breakpoints);
  EXPECT_EQ(o.response_actions, previous.outcome.response_actions);
  EXPECT_EQ(o.deferred_response_rules, previous.outcome.deferred_response_rules);
  EXPECT_EQ(o.map_local, previous.outcome.map_local);

  // The request stage is over: none of its work or state comes along.
  EXPECT_TRUE(o.request_modifications.empty());
  EXPECT_TRUE(o.response_modifications.empty());
  EXPECT_TRUE(o.request_actions.empty());
  EXPECT_FALSE(o.terminal.has_value());
  EXPECT_FALSE(o.forward_to_url.has_value());
  EXPECT_FALSE(o.dns_override.has_value());
  EXPECT_FALSE(state.request_snapshot.has_value());
  EXPECT_FALSE(state.redirect_context.has_value());
  EXPECT_FALSE(state.extra_response_headers.has_value());
}

TEST(ForSyntheticResponseTest, WithoutARulePassOnlyTheRoutingSettings) {
  const auto state = for_synthetic_response(routing(), nullptr, std::nullopt);
  ExchangeRuleState expected;
  expected.rate_limit_presets = routing().rate_limits;
  expected.body_capture = BodyCaptureSettings{1024, 2048, true};
  EXPECT_EQ(state, expected);
  EXPECT_EQ(state.outcome, rules::RuleApplyOutcome{});
  EXPECT_FALSE(state.response_source.has_value());
}

TEST(StoreRequestSnapshotTest, ReplacesTheSnapshotAndKeepsTheRest) {
  auto state = for_synthetic_response(routing(), nullptr, "s");
  state.request_snapshot = snapshot_of("OLD", "http://old/");
  Http1Request request;
  request.method = "POST";
  request.target = "/x";
  request.headers = {{"Content-Type", "text/plain"}};
  request.body = Body{'a', 'b'};

  auto before = state;
  store_request_snapshot(state, request, "http://h/x");
  ASSERT_TRUE(state.request_snapshot.has_value());
  EXPECT_EQ(*state.request_snapshot, build_request_snapshot(request, "http://h/x"));
  EXPECT_EQ(state.request_snapshot->method, "POST");
  EXPECT_EQ(state.request_snapshot->url, "http://h/x");
  before.request_snapshot = state.request_snapshot;
  EXPECT_EQ(state, before);
}

TEST(RuleTraceTest, MapRemoteRewriteIsLoggedEvenWithRuleLoggingOff) {
  utils::ScopedProcessRegistry registry;  // the rule-logging switch is this test's own
  testing_support::apply_rule_logging(false);
  testing_support::LogCapture logs;
  trace_map_remote_rewrite("s-9", "http://a/x", "https://b/y", true, false);
  trace_map_remote_rewrite("s-9", "http://a/x", "http://b/y", false, true);
  const auto messages = logs.messages(kEngineTarget);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "[规则转发][map_remote_rewrite] session_id=s-9 original_url=http://a/x "
                          "effective_upstream_url=https://b/y scheme_changed=true is_websocket_upgrade=false",
                          "[规则转发][map_remote_rewrite] session_id=s-9 original_url=http://a/x "
                          "effective_upstream_url=http://b/y scheme_changed=false is_websocket_upgrade=true",
                      }));
  for (const auto& line : logs.lines()) EXPECT_TRUE(line.starts_with("INFO ")) << line;
}

TEST(RuleTraceTest, WebsocketSkipOnlyWithRuleLoggingAndPendingWork) {
  utils::ScopedProcessRegistry registry;  // the rule-logging switch is this test's own
  const std::string expected =
      "[规则追踪][websocket_upgrade_skip_response] session_id=s-2 reason=protocol_upgraded_to_websocket";
  rules::RuleApplyOutcome one_action;
  one_action.response_actions = request_stage_outcome().response_actions;
  one_action.response_actions.resize(1);
  rules::RuleApplyOutcome one_filtered;
  one_filtered.deferred_response_rules = {filtered_rule("f")};
  rules::RuleApplyOutcome pending_local;
  pending_local.map_local = request_stage_outcome().map_local;
  rules::RuleApplyOutcome breakpoints_only;
  breakpoints_only.breakpoints = request_stage_outcome().breakpoints;
  breakpoints_only.throttle = request_stage_outcome().throttle;

  struct Case {
    const char* name;
    bool logging;
    const rules::RuleApplyOutcome* outcome;
    bool logged;
  };
  const rules::RuleApplyOutcome empty;
  const Case cases[] = {
      {"one response action", true, &one_action, true},
      {"one filtered rule", true, &one_filtered, true},
      {"pending local answer", true, &pending_local, true},
      {"breakpoints only", true, &breakpoints_only, false},
      {"nothing", true, &empty, false},
      {"logging off", false, &one_action, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::apply_rule_logging(c.logging);
    testing_support::LogCapture logs;
    trace_websocket_upgrade_skip_response("s-2", *c.outcome);
    const auto messages = logs.messages(kEngineTarget);
    if (c.logged) {
      EXPECT_EQ(messages, std::vector<std::string>{expected});
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
  testing_support::apply_rule_logging(false);
}

}  // namespace
}  // namespace vantrel::protocols::http1
