// Requests and responses held at breakpoints: which breakpoints pause, what a
// decision does to the message, and what the caller's rule state keeps.
#include "protocols/engines/http1/breakpoints.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/breakpoint/manager.hpp"
#include "rules/rule_debug.hpp"
#include "support/breakpoint_answerer.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
using core::breakpoint::BreakpointDecision;
using core::breakpoint::BreakpointDecisionAction;
using core::breakpoint::BreakpointHitEvent;
using core::breakpoint::BreakpointManager;
using core::breakpoint::BreakpointPatch;
using core::breakpoint::BreakpointStage;
using rules::BreakpointMode;
using rules::BreakpointSpec;
using testing_support::LogCapture;

constexpr std::string_view kTarget = "vantrel_protocols::engines::http1::helper";

BreakpointSpec spec(std::string rule_id, BreakpointMode mode, std::uint16_t timeout_sec = 30) {
  BreakpointSpec s;
  s.rule_id = std::move(rule_id);
  s.action_id = "act";
  s.mode = mode;
  s.timeout_sec = timeout_sec;
  return s;
}

rules::BreakpointConditionGroup method_is(std::string method) {
  rules::BreakpointConditionGroup group;
  group.conditions.push_back({"method", rules::BreakpointOperator::Eq, std::move(method)});
  return group;
}

Http1Request request() {
  Http1Request r;
  r.method = "POST";
  r.target = "http://a.test/form?x=1";
  r.headers = {{"Host", "a.test"}, {"Content-Type", "text/plain"}, {"X-Keep", "1"}};
  r.body = Body{'h', 'i'};
  return r;
}

Http1Response response() {
  Http1Response r;
  r.status_code = 200;
  r.reason_phrase = "OK";
  r.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "2"}};
  r.set_cookies = {"old=1"};
  r.body = Body{'o', 'k'};
  return r;
}

class BreakpointsTest : public ::testing::Test {
 protected:
  BreakpointsTest() {
    EXPECT_TRUE(core::breakpoint::set_global_breakpoint_manager(manager_));
    state_.session_id = "s-1";
  }

  // Answers each hold in turn with the next scripted decision, keeping the hits.
  void answer(std::deque<BreakpointDecision> script) {
    testing_support::answer_breakpoint_holds(runtime_.executor(), manager_, std::move(script), &hits_);
  }

  utils::Result<RequestEdits> hold_request(Http1Request& r) {
    return utils::block_on(runtime_, evaluate_request_breakpoints(r, state_));
  }
  void hold_response(Http1Response& r) { utils::block_on(runtime_, evaluate_response_breakpoints(r, state_)); }

  utils::Runtime runtime_{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<BreakpointManager> manager_ = std::make_shared<BreakpointManager>(5);
  ExchangeRuleState state_;
  std::vector<BreakpointHitEvent> hits_;
};

TEST_F(BreakpointsTest, WithoutBreakpointsNothingIsLoggedOrChanged) {
  LogCapture logs("debug");
  auto r = request();
  ASSERT_TRUE(hold_request(r));
  auto s = response();
  hold_response(s);
  EXPECT_EQ(r, request());
  EXPECT_EQ(s, response());
  EXPECT_TRUE(logs.messages(kTarget).empty());
}

TEST_F(BreakpointsTest, ModesAndConditionsDecideWhichBreakpointsPause) {
  struct Case {
    std::string name;
    BreakpointSpec breakpoint;
    bool pauses_request;
    bool pauses_response;
  };
  auto post_only = spec("cond-post", BreakpointMode::Both);
  post_only.condition = method_is("POST");
  auto get_only = spec("cond-get", BreakpointMode::Both);
  get_only.condition = method_is("GET");
  auto not_found_only = spec("cond-404", BreakpointMode::Both);
  not_found_only.condition = rules::BreakpointConditionGroup{};
  not_found_only.condition->conditions.push_back({"status", rules::BreakpointOperator::Eq, "404"});
  const std::vector<Case> cases = {
      {"request mode", spec("r", BreakpointMode::Request), true, false},
      {"response mode", spec("s", BreakpointMode::Response), false, true},
      {"both", spec("b", BreakpointMode::Both), true, true},
      // A request field takes no part at the response stage, and a status
      // none at the request stage: a group left empty holds.
      {"method condition holds", post_only, true, true},
      {"method condition fails", get_only, false, true},
      {"status condition fails", not_found_only, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.outcome.breakpoints = {c.breakpoint};
    // The response stage's conditions read the request as it was forwarded.
    state_.request_snapshot = rules::BreakpointRequestSnapshot{};
    state_.request_snapshot->method = "POST";
    hits_.clear();
    LogCapture logs("debug");
    std::deque<BreakpointDecision> script;
    if (c.pauses_request) script.push_back({});
    if (c.pauses_response) script.push_back({});
    answer(script);
    auto r = request();
    ASSERT_TRUE(hold_request(r));
    auto s = response();
    hold_response(s);
    ASSERT_EQ(hits_.size(), script.size());
    std::size_t next = 0;
    if (c.pauses_request) EXPECT_EQ(hits_[next++].stage, BreakpointStage::Request);
    if (c.pauses_response) EXPECT_EQ(hits_[next++].stage, BreakpointStage::Response);
    const std::string skip_tail =
        " skip should_pause=false | session=Some(\"s-1\") rule=" + c.breakpoint.rule_id + " action=Some(\"act\") mode=";
    std::vector<std::string> expected{"[Breakpoint][HTTP/1][Request] evaluating 1 breakpoint(s) for session Some(\"s-1\")"};
    if (!c.pauses_request) {
      expected.push_back("[Breakpoint][HTTP/1][Request]" + skip_tail +
                         std::string(rules::debug_name(c.breakpoint.mode)));
    }
    expected.push_back("[Breakpoint][HTTP/1][Response] evaluating 1 breakpoint(s) for session Some(\"s-1\")");
    if (!c.pauses_response) {
      expected.push_back("[Breakpoint][HTTP/1][Response]" + skip_tail +
                         std::string(rules::debug_name(c.breakpoint.mode)));
    }
    std::vector<std::string> got;
    for (const auto& m : logs.messages(kTarget)) {
      if (m.starts_with("[Breakpoint]")) got.push_back(m);
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(BreakpointsTest, RequestPatchesApplyInOrderAndLaterBreakpointsSeeThem) {
  state_.outcome.breakpoints = {spec("one", BreakpointMode::Request), spec("two", BreakpointMode::Both),
                                spec("three", BreakpointMode::Request)};
  BreakpointPatch to_put;
  to_put.method = "PUT";
  to_put.status_code = 500;  // not a request field: ignored
  BreakpointPatch headers_only;
  headers_only.headers = std::vector<rules::HeaderEntry>{{"Host", "b.test"}, {"", "blank"}, {"X-New", "2"}};
  answer({{BreakpointDecisionAction::ContinueWithPatch, to_put},
          {BreakpointDecisionAction::ContinueWithPatch, headers_only},
          {BreakpointDecisionAction::Continue, std::nullopt}});
  auto r = request();
  ASSERT_TRUE(hold_request(r));
  ASSERT_EQ(hits_.size(), 3u);
  EXPECT_EQ(hits_[0].request->method, "POST");
  EXPECT_EQ(hits_[1].request->method, "PUT");
  EXPECT_EQ(hits_[1].request->url, "http://a.test/form?x=1");
  EXPECT_EQ(hits_[2].request->headers, (std::vector<rules::HeaderEntry>{{"Host", "b.test"}, {"X-New", "2"}}));
  EXPECT_EQ(hits_[0].request->body_text, "hi");
  // The headers patch replaced the whole map; target and body stayed.
  auto expected = request();
  expected.method = "PUT";
  expected.headers = {{"Host", "b.test"}, {"X-New", "2"}};
  EXPECT_EQ(r, expected);
}

TEST_F(BreakpointsTest, AHeadersPatchWithoutHostKeepsTheRequestsAuthority) {
  // The user edited the other headers and left Host out of the list: the
  // request still names where it goes (else an h2 destination gets no
  // :authority and an HTTP/1 one no Host, and answers 400).
  state_.outcome.breakpoints = {spec("one", BreakpointMode::Request)};
  BreakpointPatch patch;
  patch.headers = std::vector<rules::HeaderEntry>{{"X-New", "2"}};
  answer({{BreakpointDecisionAction::ContinueWithPatch, patch}});
  auto r = request();
  ASSERT_TRUE(hold_request(r));
  EXPECT_EQ(r.headers, (HeaderMap{{"Host", "a.test"}, {"X-New", "2"}}));
}

// The interface sends back every field it showed, edited or not: only a URL
// or a Host other than the request's counts as a change of where it goes.
TEST_F(BreakpointsTest, APatchSaysWhetherTheUserChangedTheUrlOrTheHost) {
  struct Case {
    std::string name;
    std::vector<BreakpointPatch> patches;  // one breakpoint each, in order
    RequestEdits expected;
  };
  BreakpointPatch as_shown;
  as_shown.method = "PUT";
  as_shown.url = "http://a.test/form?x=1";
  as_shown.headers = std::vector<rules::HeaderEntry>{{"Host", "a.test"}, {"X-New", "2"}};
  BreakpointPatch other_url;
  other_url.url = "http://b.test/other";
  BreakpointPatch other_host;
  other_host.headers = std::vector<rules::HeaderEntry>{{"host", "b.test"}};
  BreakpointPatch without_host;
  without_host.headers = std::vector<rules::HeaderEntry>{{"X-New", "2"}};
  BreakpointPatch back;
  back.url = "http://a.test/form?x=1";
  const std::vector<Case> cases = {
      {"everything as shown", {as_shown}, {}},
      {"another URL", {other_url}, {.url_changed = true, .host_set = false}},
      {"another Host", {other_host}, {.url_changed = false, .host_set = true}},
      {"headers without Host", {without_host}, {}},
      {"both", {other_url, other_host}, {.url_changed = true, .host_set = true}},
      // Each edit counts against the request as the breakpoint showed it.
      {"changed, then changed back", {other_url, back}, {.url_changed = true, .host_set = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.outcome.breakpoints.clear();
    std::deque<BreakpointDecision> script;
    for (const BreakpointPatch& patch : c.patches) {
      state_.outcome.breakpoints.push_back(spec("r", BreakpointMode::Request));
      script.push_back({BreakpointDecisionAction::ContinueWithPatch, patch});
    }
    answer(std::move(script));
    auto r = request();
    const auto edits = hold_request(r);
    ASSERT_TRUE(edits) << edits.error();
    EXPECT_EQ(*edits, c.expected);
  }
}

TEST_F(BreakpointsTest, RequestAbortFailsAndStopsTheEvaluation) {
  state_.outcome.breakpoints = {spec("one", BreakpointMode::Request), spec("two", BreakpointMode::Request)};
  BreakpointPatch url;
  url.url = "/patched";
  url.body = "new body";
  answer({{BreakpointDecisionAction::ContinueWithPatch, url}, {BreakpointDecisionAction::Abort, std::nullopt}});
  auto r = request();
  const auto got = hold_request(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), utils::ProxyError::rule_action_failed("BP_ABORT_REQUEST|断点手动中止（request）"));
  EXPECT_EQ(r.target, "/patched");
  EXPECT_EQ(r.body, (Body{'n', 'e', 'w', ' ', 'b', 'o', 'd', 'y'}));

  // A third breakpoint after the abort is never reached.
  state_.outcome.breakpoints.push_back(spec("three", BreakpointMode::Request));
  hits_.clear();
  answer({{}, {BreakpointDecisionAction::Abort, std::nullopt}});
  r = request();
  ASSERT_FALSE(hold_request(r));
  EXPECT_EQ(hits_.size(), 2u);
  EXPECT_EQ(manager_->pending_count(), 0u);
}

TEST_F(BreakpointsTest, ResponsePatchReplacesHeadersCookiesStatusAndBody) {
  state_.outcome.breakpoints = {spec("one", BreakpointMode::Response)};
  BreakpointPatch patch;
  patch.status_code = 201;
  patch.status_message = "Made";
  patch.method = "DELETE";  // not a response field: ignored
  patch.headers = std::vector<rules::HeaderEntry>{
      {"Content-Type", "application/json"}, {"Set-Cookie", "a=1"}, {" set-cookie ", "b=2"}};
  patch.body = "{}";
  answer({{BreakpointDecisionAction::ContinueWithPatch, patch}});
  auto s = response();
  hold_response(s);
  ASSERT_EQ(hits_.size(), 1u);
  // The hold showed the cookies among the headers.
  EXPECT_EQ(hits_[0].response->headers,
            (std::vector<rules::HeaderEntry>{
                {"Content-Type", "text/plain"}, {"Content-Length", "2"}, {"Set-Cookie", "old=1"}}));
  EXPECT_EQ(s.status_code, 201);
  EXPECT_EQ(s.reason_phrase, "Made");
  EXPECT_EQ(s.headers, (HeaderMap{{"Content-Type", "application/json"}}));
  EXPECT_EQ(s.set_cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(s.body, (Body{'{', '}'}));
}

TEST_F(BreakpointsTest, ResponseAbortBecomesTheAbortAnswerAndLaterBreakpointsSeeIt) {
  state_.outcome.breakpoints = {spec("one", BreakpointMode::Response), spec("two", BreakpointMode::Both)};
  state_.request_snapshot = rules::BreakpointRequestSnapshot{};
  state_.request_snapshot->method = "GET";
  answer({{BreakpointDecisionAction::Abort, std::nullopt}, {}});
  auto s = response();
  hold_response(s);
  ASSERT_EQ(hits_.size(), 2u);
  EXPECT_EQ(hits_[0].request->method, "GET");
  EXPECT_EQ(hits_[1].response->status_code, 499);
  EXPECT_EQ(s.status_code, 499);
  EXPECT_EQ(s.reason_phrase, "Breakpoint Aborted");
  EXPECT_EQ(s.headers, (HeaderMap{{"x-vantrel-breakpoint-abort", "response"}}));
  EXPECT_EQ(s.set_cookies, (std::vector<std::string>{"old=1"}));
  const std::string body(s.body->begin(), s.body->end());
  EXPECT_EQ(body, "aborted by breakpoint");
  EXPECT_EQ(body.size(), 21u);
}

TEST_F(BreakpointsTest, AHoldThatTimesOutLeavesTheMessageAndGoesOn) {
  state_.outcome.breakpoints = {spec("slow", BreakpointMode::Request, 1), spec("next", BreakpointMode::Request)};
  // Only the second hold is answered; the first runs out its second.
  auto task = [](std::shared_ptr<BreakpointManager> manager, core::breakpoint::BreakpointEventReceiver events,
                 std::vector<BreakpointHitEvent>* hits) -> asio::awaitable<void> {
    for (;;) {
      auto event = co_await events.recv();
      if (!event) co_return;
      const auto* hit = std::get_if<BreakpointHitEvent>(&**event);
      if (hit == nullptr) continue;
      hits->push_back(*hit);
      if (hit->rule_id == "next") {
        BreakpointPatch patch;
        patch.method = "PATCH";
        (void)manager->resolve({hit->hit_id, BreakpointDecisionAction::ContinueWithPatch, patch});
        co_return;
      }
    }
  };
  asio::co_spawn(runtime_.executor(), task(manager_, manager_->subscribe(), &hits_), asio::detached);
  auto r = request();
  ASSERT_TRUE(hold_request(r));
  ASSERT_EQ(hits_.size(), 2u);
  EXPECT_EQ(hits_[1].request->method, "POST");
  EXPECT_EQ(r.method, "PATCH");
}

TEST_F(BreakpointsTest, SingleBreakpointsRunAloneAndLeaveTheCallersStateAlone) {
  state_.outcome.breakpoints = {spec("listed", BreakpointMode::Both)};
  const ExchangeRuleState before = state_;
  LogCapture logs("debug");
  auto r = request();
  ASSERT_TRUE(utils::block_on(runtime_, run_request_breakpoint(spec("single", BreakpointMode::Response), r, state_)));
  EXPECT_EQ(r, request());
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{
                "[Breakpoint][HTTP/1][Request] evaluating 1 breakpoint(s) for session Some(\"s-1\")",
                "[Breakpoint][HTTP/1][Request] skip should_pause=false | session=Some(\"s-1\") rule=single "
                "action=Some(\"act\") mode=Response"}));

  BreakpointPatch patch;
  patch.status_code = 202;
  answer({{BreakpointDecisionAction::ContinueWithPatch, patch}});
  auto s = response();
  utils::block_on(runtime_, run_single_response_breakpoint(spec("single", BreakpointMode::Response), s, state_));
  ASSERT_EQ(hits_.size(), 1u);
  EXPECT_EQ(hits_[0].rule_id, "single");
  EXPECT_EQ(s.status_code, 202);
  EXPECT_EQ(state_, before);
}

// The manager slot is set once per process: this runs only where no test set it
// before (each test runs in a process of its own under ctest).
TEST(BreakpointsWithoutManagerTest, WarnAndLeaveTheMessage) {
  if (core::breakpoint::global_breakpoint_manager()) GTEST_SKIP() << "a manager is installed in this process";
  utils::Runtime runtime{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  ExchangeRuleState state;
  state.outcome.breakpoints = {spec("a", BreakpointMode::Both)};
  LogCapture logs("debug");
  auto r = request();
  ASSERT_TRUE(utils::block_on(runtime, evaluate_request_breakpoints(r, state)));
  auto s = response();
  utils::block_on(runtime, evaluate_response_breakpoints(s, state));
  EXPECT_EQ(r, request());
  EXPECT_EQ(s, response());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARNING vantrel_protocols::engines::http1::helper: [Breakpoint][HTTP/1][Request] global "
                              "manager not initialized",
                              "WARNING vantrel_protocols::engines::http1::helper: [Breakpoint][HTTP/1][Response] global "
                              "manager not initialized"}));
}

TEST(HasBreakpointForStageTest, ModeMatchesTheStage) {
  const std::vector<BreakpointSpec> request_only{spec("a", BreakpointMode::Request)};
  const std::vector<BreakpointSpec> both{spec("a", BreakpointMode::Response), spec("b", BreakpointMode::Both)};
  EXPECT_TRUE(has_breakpoint_for_stage(request_only, BreakpointStage::Request));
  EXPECT_FALSE(has_breakpoint_for_stage(request_only, BreakpointStage::Response));
  EXPECT_TRUE(has_breakpoint_for_stage(both, BreakpointStage::Request));
  EXPECT_TRUE(has_breakpoint_for_stage(both, BreakpointStage::Response));
  EXPECT_FALSE(has_breakpoint_for_stage({}, BreakpointStage::Request));
}

}  // namespace
}  // namespace vantrel::protocols::http1
