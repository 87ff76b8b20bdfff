#include "rules/rule_apply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_debug.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::rules {
namespace {

using testing_support::read;

constexpr std::string_view kTarget = "vantrel_rules::forward_engine";

ForwardRuleConfig rule_with(std::string_view actions, std::string_view extra = "") {
  return read<ForwardRuleConfig>(std::string(R"({"id":"r1","description":"demo","enabled":true,)") +
                                 std::string(extra) + R"("actions":[)" + std::string(actions) + "]}");
}

RuleRequestContext https_request(std::string_view path = "/p") {
  RuleRequestContext request;
  request.scheme = "https";
  request.host = "h.test";
  request.path = std::string(path);
  request.port = 443;
  return request;
}

RuleApplyOutcome apply_ok(const ForwardRuleConfig& rule, const MatchCaptures& captures = {},
                          const RuleRequestContext& request = https_request()) {
  auto outcome = apply_rule(rule, request, captures);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().to_string());
  return outcome.value_or(RuleApplyOutcome{});
}

// The rule trace of one apply, with the skipped actions.
struct Traced {
  RuleApplyOutcome outcome;
  std::string trace;
};

Traced apply_traced(const ForwardRuleConfig& rule, const MatchCaptures& captures = {}) {
  utils::ScopedProcessRegistry registry;  // rule logging on, as before any settings load
  testing_support::LogCapture capture;
  Traced out{apply_ok(rule, captures), {}};
  for (const auto& m : capture.messages(kTarget)) {
    if (m.starts_with("[规则追踪]")) out.trace = m;
  }
  return out;
}

std::string skipped_of(const std::string& trace) {
  const auto at = trace.find("skipped_actions=");
  return at == std::string::npos ? std::string("<no trace>") : trace.substr(at + 16);
}

const TerminalAction kContinue = TerminalAction::Continue{};

TEST(ApplyRuleTest, RuleWithoutActionsContinues) {
  const auto traced = apply_traced(rule_with(""));
  RuleApplyOutcome expected;
  expected.terminal = kContinue;
  EXPECT_EQ(traced.outcome, expected);
  EXPECT_EQ(traced.trace,
            R"([规则追踪] rule_id=r1 matched=true stop_after_matched=false scan_stopped=false )"
            R"(terminal_action=Some("continue") skipped_actions=[])");

  // A response filter alone still asks for the response to be checked.
  const auto filtered =
      apply_ok(rule_with("", R"("responseFilter":{"conditions":[{"field":"status","op":"eq","value":200}]},)"));
  ASSERT_EQ(filtered.deferred_response_rules.size(), 1u);
  const auto& deferred = filtered.deferred_response_rules[0];
  EXPECT_EQ(deferred.rule_id, "r1");
  EXPECT_EQ(deferred.rule_description, "demo");
  EXPECT_TRUE(deferred.actions.empty());
  ASSERT_TRUE(deferred.response_filter.has_value());
  EXPECT_EQ(deferred.response_filter->conditions.size(), 1u);
}

// Which actions are applied, recorded as skipped, or win, as the pipeline
// order decides (the stored order is shuffled on purpose).
TEST(ApplyRuleTest, PipelineOrderDecides) {
  struct Case {
    const char* name;
    const char* actions;
    const char* terminal_kind;
    const char* skipped;
  };
  const Case cases[] = {
      {"disabled only", R"({"type":"delay_request","enabled":false,"delayMs":5})", "continue",
       R"(["index=1 reason=disabled"])"},
      {"content skips later request work",
       R"({"type":"modify_response","operations":[]},{"type":"delay_request","delayMs":5},)"
       R"({"type":"forward","subType":"content","content":"hi"})",
       "return_content", R"(["index=2 reason=request_stage_skipped_for_synthetic_response"])"},
      {"reject replaces content", R"({"type":"reject","status":403},{"type":"forward","subType":"content"})",
       "reject_response", "[]"},
      {"offline replaces both",
       R"({"type":"rate_limit","mode":"offline"},{"type":"reject","status":403},{"type":"forward","subType":"content"})",
       "offline", "[]"},
      {"network error stops the walk",
       R"({"type":"breakpoint","mode":"response"},{"type":"modify_response","operations":[]},)"
       R"({"type":"dns_resolve","enabled":false},{"type":"reject","mode":"network_error","status":0})",
       "reject_network_error", R"(["index=1 reason=network_error_terminal"])"},
      {"local file skips routing",
       R"({"type":"dns_resolve","ip":"10.0.0.1"},{"type":"select_upstream_proxy","proxyType":"Http","host":"p","port":1},)"
       R"({"type":"forward","subType":"local_file","filePath":"/srv/a.txt"})",
       "continue",
       R"(["index=2 reason=request_stage_skipped_for_synthetic_response", )"
       R"("index=3 reason=request_stage_skipped_for_synthetic_response"])"},
      {"capitalised sub-type does nothing", R"({"type":"forward","subType":"Content","content":"x"})", "continue",
       "[]"},
  };
  for (const auto& c : cases) {
    const auto traced = apply_traced(rule_with(c.actions));
    ASSERT_TRUE(traced.outcome.terminal.has_value()) << c.name;
    EXPECT_EQ(traced.outcome.terminal->kind_name(), c.terminal_kind) << c.name;
    EXPECT_EQ(skipped_of(traced.trace), c.skipped) << c.name;
  }
}

// Offline with only a response speed works at the response stage: the
// request goes out, with its request work, and the response is cut (behind
// the rule's response filter like any response work).
TEST(ApplyRuleTest, AResponseStageOfflineCutsTheResponseInsteadOfAnswering) {
  const auto traced = apply_traced(rule_with(
      R"({"type":"rate_limit","mode":"offline","responseSpeed":{"max":1000,"burst":2000}},)"
      R"({"type":"delay_request","delayMs":5},{"type":"delay_response","delayMs":7})",
      R"("responseFilter":{"conditions":[{"field":"status","op":"eq","value":200}]},)"));
  const auto& outcome = traced.outcome;
  EXPECT_EQ(outcome.terminal, std::optional<TerminalAction>(kContinue));
  EXPECT_FALSE(outcome.throttle.has_value());
  ASSERT_EQ(outcome.request_actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RequestStageAction::Delay>(outcome.request_actions[0]));
  // delay_response (84) before the response-only limit (88).
  EXPECT_EQ(outcome.response_actions,
            (std::vector<ResponseStageAction>{ResponseStageAction::Delay{DelayMsConfig::Fixed{7}},
                                              ResponseStageAction::Offline{}}));
  ASSERT_EQ(outcome.deferred_response_rules.size(), 1u);
  EXPECT_EQ(outcome.deferred_response_rules[0].actions,
            (std::vector<DeferredResponseAction>{DeferredResponseAction::Delay{DelayMsConfig::Fixed{7}},
                                                 DeferredResponseAction::Offline{}}));
  EXPECT_EQ(skipped_of(traced.trace), "[]");

  // With a request speed it is the request-stage offline answer, as before.
  const auto request_stage = apply_ok(rule_with(
      R"({"type":"rate_limit","mode":"offline","requestSpeed":{"max":1000},"responseSpeed":{"max":1000}})"));
  EXPECT_EQ(request_stage.terminal, std::optional<TerminalAction>(TerminalAction::Offline{}));
  EXPECT_TRUE(request_stage.response_actions.empty());
}

TEST(ApplyRuleTest, ContentKeepsResponseWorkBehindTheFilter) {
  const auto outcome = apply_ok(rule_with(
      R"({"type":"delay_request","delayMs":5},{"type":"modify_response","operations":[{"type":"set_response_headers",)"
      R"("entries":[{"key":"X-A","value":"1"}]}]},{"type":"forward","subType":"content","content":"hi",)"
      R"("headers":{"B":"2","A":"1"}})"));
  ASSERT_TRUE(outcome.terminal.has_value());
  const auto* forward = std::get_if<TerminalAction::Forward>(&*outcome.terminal);
  ASSERT_NE(forward, nullptr);
  const ForwardAction expected = ForwardAction::ReturnContent{"hi", std::nullopt, 200, utils::HeaderMap{{"A", "1"}, {"B", "2"}}};
  EXPECT_EQ(forward->action, expected);
  EXPECT_TRUE(outcome.request_actions.empty());
  ASSERT_EQ(outcome.response_modifications.size(), 1u);
  ASSERT_EQ(outcome.response_actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ResponseStageAction::Modify>(outcome.response_actions[0]));
  ASSERT_EQ(outcome.deferred_response_rules.size(), 1u);
  ASSERT_EQ(outcome.deferred_response_rules[0].actions.size(), 1u);
  const auto& modify = std::get<DeferredResponseAction::Modify>(outcome.deferred_response_rules[0].actions[0]);
  EXPECT_EQ(modify.operations, outcome.response_modifications[0]);
}

TEST(ApplyRuleTest, NetworkErrorDropsEverythingAfterIt) {
  const auto outcome = apply_ok(rule_with(
      R"({"type":"reject","mode":"network_error","status":0},{"type":"modify_response","operations":[]},)"
      R"({"type":"breakpoint","mode":"both"})",
      R"("responseFilter":{"conditions":[]},)"));
  EXPECT_TRUE(outcome.response_actions.empty());
  EXPECT_TRUE(outcome.response_modifications.empty());
  EXPECT_TRUE(outcome.breakpoints.empty());
  EXPECT_TRUE(outcome.deferred_response_rules.empty());
  const TerminalAction expected =
      TerminalAction::Reject{ForwardAction::Reject{0, std::nullopt, RejectModeConfig::NetworkError}};
  EXPECT_EQ(outcome.terminal, expected);
}

TEST(ApplyRuleTest, ThrottleHoldsForASyntheticAnswerButItsRequestStepIsSkipped) {
  const auto traced = apply_traced(rule_with(
      R"({"type":"rate_limit","requestSpeed":{"max":100,"burst":50},"responseSpeed":{"max":0}},)"
      R"({"type":"forward","subType":"content"})"));
  ThrottleConfig expected;
  expected.request_kbps = 100;
  expected.request_burst_kbps = 100;
  EXPECT_EQ(traced.outcome.throttle, expected);
  EXPECT_TRUE(traced.outcome.request_actions.empty());
  EXPECT_EQ(skipped_of(traced.trace), R"(["index=2 reason=request_stage_skipped_for_synthetic_response"])");

  testing_support::LogCapture capture;
  const auto plain = apply_ok(rule_with(R"({"type":"rate_limit","responseSpeed":{"max":50}})"));
  EXPECT_TRUE(capture.contains("[规则应用] RateLimit动作: 请求=0kbps, 响应=50kbps")) << capture.joined();
  ASSERT_EQ(plain.request_actions.size(), 1u);
  EXPECT_EQ(plain.request_actions[0], RequestStageAction{RequestStageAction::Throttle{*plain.throttle}});
  EXPECT_EQ(plain.throttle->response_kbps, 50u);
}

TEST(ApplyRuleTest, ForwardUrlComposition) {
  struct Case {
    const char* target;
    const char* protocol;  // JSON value
    std::vector<std::string> path_captures;
    const char* url;
  };
  const Case cases[] = {
      {"/api", "null", {}, "https://h.test/api"},
      {"//other.test/x", "null", {}, "https://other.test/x"},
      {"other.test:8080/x", "null", {}, "https://other.test:8080/x"},
      {"http://a.test/x", "\"https\"", {}, "http://a.test/x"},
      {"/api", "\"http\"", {}, "http://h.test/api"},
      {"/api", "\"HTTP\"", {}, "https://h.test/api"},
      {"/api", "\"ftp\"", {}, "https://h.test/api"},
      {"https://b.test/api/", "null", {"users", "42"}, "https://b.test/api/users/42"},
      {"b.test", "null", {"a"}, "https://b.test/a"},
      // A "$" in the target: the captures are placed by it, nothing appended.
      {"https://b.test/$1", "null", {"p"}, "https://b.test/v1"},
      {"https://b.test/$", "null", {"p"}, "https://b.test/$"},
  };
  for (const auto& c : cases) {
    MatchCaptures captures;
    captures.ordered = {"v1"};
    captures.path_captures = c.path_captures;
    const auto outcome = apply_ok(rule_with(std::string(R"({"type":"forward","subType":"service","target":")") +
                                            c.target + R"(","protocol":)" + c.protocol + "}"),
                                  captures);
    ASSERT_TRUE(outcome.forward_to_url.has_value()) << c.target;
    EXPECT_EQ(outcome.forward_to_url->url, c.url) << c.target << " " << c.protocol;
    EXPECT_TRUE(outcome.forward_to_url->follow_redirects);
    EXPECT_EQ(outcome.forward_to_url->timeout_ms, 10000u);
    ASSERT_EQ(outcome.request_actions.size(), 1u);
    EXPECT_EQ(outcome.request_actions[0], RequestStageAction{*outcome.forward_to_url});
    EXPECT_EQ(outcome.terminal, kContinue);
  }
}

TEST(ApplyRuleTest, LaterServiceForwardReplacesTheEarlierOne) {
  const auto outcome = apply_ok(rule_with(
      R"({"type":"forward","subType":"service","target":"http://a.test","followRedirects":false,"timeoutMs":5},)"
      R"({"type":"forward","subType":"service","target":"http://b.test","protocol":"http"})"));
  const ForwardAction::ForwardToUrl expected{"http://b.test", true, 10000, "http"};
  EXPECT_EQ(outcome.forward_to_url, expected);
  ASSERT_EQ(outcome.request_actions.size(), 2u);
  const ForwardAction::ForwardToUrl first{"http://a.test", false, 5, std::nullopt};
  EXPECT_EQ(outcome.request_actions[0], RequestStageAction{first});
}

TEST(ApplyRuleTest, LocalFileChecksEveryInsertedCapture) {
  const auto rule = rule_with(
      R"({"type":"forward","subType":"local_file","filePath":"/srv/$1","missingStatusCode":410,"mimeType":"text/x"})");
  struct Case {
    const char* capture;
    const char* error;  // nullptr: served
  };
  const Case cases[] = {
      {"a/b.txt", nullptr},
      {"../secret", "非法路径: 包含上级目录"},
      {"a/../../etc", "非法路径: 包含上级目录"},
      {"/etc/passwd", "非法路径: 包含根路径"},
  };
  for (const auto& c : cases) {
    MatchCaptures captures;
    captures.ordered = {c.capture};
    auto outcome = apply_rule(rule, https_request(), captures);
    if (c.error != nullptr) {
      ASSERT_FALSE(outcome.has_value()) << c.capture;
      EXPECT_EQ(outcome.error().kind(), utils::ProxyError::Kind::InvalidHttpRequest);
      EXPECT_EQ(outcome.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << c.capture;
    const response_stage::MapLocal expected{"/srv/a/b.txt", "text/x", std::nullopt, std::nullopt, 200, std::nullopt};
    EXPECT_EQ(outcome->map_local, expected);
    ASSERT_EQ(outcome->response_actions.size(), 1u);
    EXPECT_EQ(outcome->response_actions[0], ResponseStageAction{expected});
    EXPECT_TRUE(outcome->deferred_response_rules.empty());
    EXPECT_EQ(outcome->terminal, kContinue);
  }
  // The configured text itself is the user's and is not checked.
  EXPECT_EQ(apply_ok(rule_with(R"({"type":"forward","subType":"local_file","filePath":"/srv/../x"})")).map_local->file_path,
            "/srv/../x");
}

TEST(ApplyRuleTest, LocalDirectoryForms) {
  struct Case {
    const char* file_path;
    const char* request_path;
    std::vector<std::string> ordered;
    std::vector<std::string> path_captures;
    const char* served;    // nullptr: refused with the parent-directory error
    const char* base_dir;  // nullptr: absent
  };
  const Case cases[] = {
      {"/srv/site", "/docs/a.html", {}, {}, "/srv/site/docs/a.html", "/srv/site"},
      {"/srv/site/", "/", {}, {}, "/srv/site/", "/srv/site/"},
      {"/srv/site", "/ignored", {}, {"x", "y.txt"}, "/srv/site/x/y.txt", "/srv/site"},
      {"/srv/site", "/a/../b", {}, {}, nullptr, nullptr},
      {"/srv/site", "/ignored", {}, {"..", "b"}, nullptr, nullptr},
      // With references the path is the substituted text alone.
      {"/srv/site/$1", "/ignored", {"v2/a.js"}, {"p"}, "/srv/site/v2/a.js", "/srv/site"},
      {"/srv/da$1", "/ignored", {"ta/x"}, {}, "/srv/data/x", "/srv"},
      {"/$1", "/ignored", {"x"}, {}, "/x", "/"},
      // A relative path opens from the working directory, which bounds it.
      {"$1/x", "/ignored", {"srv"}, {}, "srv/x", "."},
      {"$1", "/ignored", {"etc/passwd"}, {}, "etc/passwd", "."},
      {"site$1", "/ignored", {"s/x"}, {}, "sites/x", "."},
      {"$1/../..", "/ignored", {"a"}, {}, "a/../..", nullptr},
      // The request path is looked up by its decoded name, and decoded stays inside.
      {"/srv/site", "/a%20b%23c%3Fd%25e%26f.txt", {}, {}, "/srv/site/a b#c?d%e&f.txt", "/srv/site"},
      {"/srv/site", "/%2e%2e/etc/passwd", {}, {}, nullptr, nullptr},
      {"/srv/site", "/a%2F..%2F..%2Fetc", {}, {}, nullptr, nullptr},
      {"/srv/site", "/ignored", {}, {"a%2F%2E%2E", "b"}, nullptr, nullptr},
      {"/srv/app/$1/../../x", "/ignored", {"a"}, {}, "/srv/app/a/../../x", nullptr},
      {"/srv/$1", "/ignored", {".."}, {}, nullptr, nullptr},
      {"/srv/a$", "/ignored", {}, {}, "/srv/a$", "/srv/a$"},
  };
  for (const auto& c : cases) {
    MatchCaptures captures;
    captures.ordered = c.ordered;
    captures.path_captures = c.path_captures;
    const auto rule =
        rule_with(std::string(R"({"type":"forward","subType":"local_dir","filePath":")") + c.file_path + "\"}");
    auto outcome = apply_rule(rule, https_request(c.request_path), captures);
    if (c.served == nullptr) {
      ASSERT_FALSE(outcome.has_value()) << c.file_path;
      EXPECT_EQ(outcome.error().kind(), utils::ProxyError::Kind::InvalidHttpRequest);
      EXPECT_EQ(outcome.error().text(), "非法路径: 包含上级目录");
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << c.file_path;
    ASSERT_TRUE(outcome->map_local.has_value());
    EXPECT_EQ(outcome->map_local->file_path, c.served) << c.file_path;
    EXPECT_EQ(outcome->map_local->base_dir, c.base_dir ? std::optional<std::string>(c.base_dir) : std::nullopt)
        << c.file_path;
    EXPECT_EQ(outcome->map_local->missing_status_code, 404);
    EXPECT_EQ(outcome->map_local->status_code, 200);
  }
  const auto custom = apply_ok(
      rule_with(R"({"type":"forward","subType":"local_dir","filePath":"/d","missingStatusCode":410,"statusCode":203})"));
  EXPECT_EQ(custom.map_local->missing_status_code, 410);
  EXPECT_EQ(custom.map_local->status_code, 203);
}

TEST(ApplyRuleTest, BreakpointSpecAndTimeoutBounds) {
  struct Case {
    const char* timeout;  // JSON value
    std::uint16_t seconds;
  };
  const Case cases[] = {{"null", 60}, {"0", 30}, {"30", 30}, {"31", 31}, {"119", 119}, {"120", 120}, {"500", 120}};
  for (const auto& c : cases) {
    const auto outcome =
        apply_ok(rule_with(std::string(R"({"type":"breakpoint","mode":"request","timeoutSec":)") + c.timeout + "}"));
    ASSERT_EQ(outcome.breakpoints.size(), 1u);
    EXPECT_EQ(outcome.breakpoints[0].timeout_sec, c.seconds) << c.timeout;
  }

  const auto outcome = apply_ok(rule_with(
      R"({"type":"breakpoint","id":"b1","mode":"both","priority":-3,"preset":"x",)"
      R"("condition":{"logic":"or","conditions":[{"field":"url","operator":"contains","value":"a"}]}})"));
  ASSERT_EQ(outcome.breakpoints.size(), 1u);
  const BreakpointSpec& hold = outcome.breakpoints[0];
  EXPECT_EQ(hold.rule_id, "r1");
  EXPECT_EQ(hold.action_id, "b1");
  EXPECT_EQ(hold.rule_description, "demo");
  EXPECT_EQ(hold.priority, -3);
  EXPECT_EQ(hold.mode, BreakpointMode::Both);
  ASSERT_TRUE(hold.condition.has_value());
  EXPECT_EQ(hold.condition->logic, "or");
  EXPECT_EQ(outcome.request_actions, std::vector<RequestStageAction>{RequestStageAction::Breakpoint{hold}});
  EXPECT_EQ(outcome.response_actions, std::vector<ResponseStageAction>{ResponseStageAction::Breakpoint{hold}});
  ASSERT_EQ(outcome.deferred_response_rules.size(), 1u);
  EXPECT_EQ(outcome.deferred_response_rules[0].actions,
            std::vector<DeferredResponseAction>{DeferredResponseAction::Breakpoint{hold}});
}

TEST(ApplyRuleTest, BreakpointsAfterASyntheticAnswer) {
  struct Case {
    const char* mode;
    std::size_t response_actions;
    bool skipped;
  };
  const Case cases[] = {{"request", 0, true}, {"both", 1, true}, {"response", 1, false}};
  for (const auto& c : cases) {
    const auto traced = apply_traced(rule_with(std::string(R"({"type":"forward","subType":"content"},)") +
                                               R"({"type":"breakpoint","mode":")" + c.mode + "\"}"));
    EXPECT_EQ(traced.outcome.breakpoints.size(), 1u) << c.mode;
    EXPECT_TRUE(traced.outcome.request_actions.empty()) << c.mode;
    EXPECT_EQ(traced.outcome.response_actions.size(), c.response_actions) << c.mode;
    EXPECT_EQ(skipped_of(traced.trace),
              c.skipped ? R"(["index=2 reason=request_stage_skipped_for_synthetic_response"])" : "[]")
        << c.mode;
  }
}

TEST(ApplyRuleTest, DnsAndUpstreamProxy) {
  testing_support::LogCapture capture;
  const auto custom = apply_ok(rule_with(R"({"type":"dns_resolve","mode":"default","ip":" 10.0.0.1 "})"));
  EXPECT_EQ(custom.dns_override, "10.0.0.1");
  EXPECT_EQ(custom.request_actions, std::vector<RequestStageAction>{RequestStageAction::Dns{"10.0.0.1"}});

  const auto unusable = apply_ok(rule_with(R"({"type":"dns_resolve","mode":"custom","ip":"  "})"));
  EXPECT_FALSE(unusable.dns_override.has_value());
  EXPECT_TRUE(unusable.request_actions.empty());

  const auto by_default = apply_ok(rule_with(R"({"type":"dns_resolve"})"));
  EXPECT_FALSE(by_default.dns_override.has_value());
  EXPECT_EQ(by_default.request_actions, std::vector<RequestStageAction>{RequestStageAction::Dns{std::nullopt}});

  const auto proxy = apply_ok(rule_with(
      R"({"type":"select_upstream_proxy","proxyType":"Socks5","host":" p.test ","port":1080,)"
      R"("auth":{"username":"u","password":"pw"},"tlsInsecure":true})"));
  ASSERT_EQ(proxy.request_actions.size(), 1u);
  const auto& config = std::get<RequestStageAction::UpstreamProxy>(proxy.request_actions[0]).config;
  EXPECT_EQ(config.proxy_type, ProxyType::Socks5);
  EXPECT_EQ(config.host, "p.test");
  EXPECT_EQ(config.port, 1080);
  ASSERT_TRUE(config.auth.has_value());
  EXPECT_EQ(config.auth->password, "pw");
  EXPECT_TRUE(config.tls_insecure);
  EXPECT_TRUE(config.enabled);
  EXPECT_FALSE(config.force_downstream_dns);

  for (const char* line : {"[规则应用] DNS动作: 强制解析到 10.0.0.1", "[规则应用] DNS动作: 使用默认 DNS 优先级",
                           "[规则应用] UpstreamProxy动作: Socks5://p.test:1080"}) {
    EXPECT_EQ(capture.count_containing(line), 1u) << line << "\n" << capture.joined();
  }
  EXPECT_NE(capture.joined().find(R"(password: "***")"), std::string::npos);
  EXPECT_EQ(capture.joined().find("pw"), std::string::npos);
}

TEST(ApplyRuleTest, ModificationsAndDelaysKeepPipelineOrder) {
  // Stored: delay_response, modify_request, service forward, delay_request.
  const auto rule = rule_with(
      R"({"type":"delay_response","delayMs":{"min":1,"max":2}},)"
      R"({"type":"modify_request","operations":[{"type":"remove_request_headers","keys":["a"]}]},)"
      R"({"type":"forward","subType":"service","target":"http://b.test"},{"type":"delay_request","delayMs":7})");
  const auto outcome = apply_ok(rule);
  ASSERT_EQ(outcome.request_actions.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<RequestStageAction::ForwardToUrl>(outcome.request_actions[0]));
  const auto& modify = std::get<RequestStageAction::Modify>(outcome.request_actions[1]);
  ASSERT_EQ(outcome.request_modifications.size(), 1u);
  EXPECT_EQ(modify.operations, outcome.request_modifications[0]);
  EXPECT_EQ(outcome.request_actions[2], RequestStageAction{RequestStageAction::Delay{DelayMsConfig::Fixed{{7}}}});
  const DelayMsConfig range = DelayMsConfig::Range{1, 2};
  EXPECT_EQ(outcome.response_actions, std::vector<ResponseStageAction>{ResponseStageAction::Delay{range}});
  ASSERT_EQ(outcome.deferred_response_rules.size(), 1u);

  // The engine's rules are held sorted: applied as held, the outcome is the same.
  EXPECT_EQ(apply_sorted_rule(sort_rule_actions(rule), https_request(), {}).value(), outcome);
}

TEST(ApplyRuleTest, DebugLines) {
  testing_support::LogCapture capture;
  apply_ok(rule_with(R"({"type":"forward","subType":"content","content":"hi"},{"type":"reject","status":403,"reason":"no"},)"
                     R"({"type":"modify_request","enabled":false})"));
  const auto messages = capture.messages(kTarget);
  const std::vector<std::string> expected = {
      "[规则应用] 开始应用规则: id=r1, description=demo",
      "[规则应用] 规则包含3个动作",
      R"([规则应用] 处理第1个动作: Forward { id: None, enabled: None, sub_type: "content", target: None, )"
      R"(file_path: None, mime_type: None, content: Some("hi"), headers: None, status_code: None, )"
      R"(missing_status_code: None, follow_redirects: None, timeout_ms: None, protocol: None })",
      "[规则应用] Forward动作: 返回内容 (长度: 2)",
      R"([规则应用] 处理第2个动作: Reject { id: None, enabled: None, mode: Response, status: 403, reason: Some("no") })",
      R"([规则应用] Reject动作: 模式=Response, 状态码=403, 原因=Some("no"))",
      "[规则应用] 第3个动作已停用，跳过",
  };
  ASSERT_GE(messages.size(), expected.size()) << capture.joined();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(messages[i], expected[i]);
  EXPECT_EQ(messages.back(),
            R"([规则应用] 规则应用完成: 请求修改数=0, 响应修改数=0, 终止动作=Some(Reject(Reject { status_code: 403, )"
            R"(body: Some("no"), mode: Response })))");
}

TEST(ApplyRuleTest, ActionDebugForms) {
  using utils::debug::to_string;
  EXPECT_EQ(to_string(read<RuleActionConfig>(
                R"({"type":"modify_request","operations":[{"type":"patch_json_request_body","operations":[)"
                R"({"op":"set","path":"$.a","value":{"k":[1,true,null,"s"]}},{"op":"remove","path":"$.b"}]}]})")),
            R"(ModifyRequest(ModifyRequestConfig { id: None, enabled: None, operations: [PatchJsonRequestBody { )"
            R"(operations: [Set { path: "$.a", value: Object {"k": Array [Number(1), Bool(true), Null, String("s")]} }, )"
            R"(Remove { path: "$.b" }] }] }))");
  EXPECT_EQ(to_string(read<RuleActionConfig>(
                R"({"type":"select_upstream_proxy","proxyType":"Http","host":"p","port":8,"auth":{"username":"u","password":"secret"}})")),
            R"(SelectUpstreamProxy { id: None, enabled: None, proxy_type: Http, host: "p", port: 8, )"
            R"(auth: Some(ProxyAuth { username: "u", password: "***" }), tls_insecure: false })");
  EXPECT_EQ(to_string(read<RuleActionConfig>(R"({"type":"delay_response","id":"d","delayMs":250})")),
            R"(DelayResponse { id: Some("d"), enabled: None, delay_ms: Fixed(250) })");
  EXPECT_EQ(to_string(read<RuleActionConfig>(
                R"({"type":"rate_limit","requestSpeed":{"max":1,"burst":2}})")),
            R"(RateLimit { id: None, enabled: None, mode: Throttle, request_speed: Some(SpeedLimitConfig { max: 1, )"
            R"(burst: Some(2) }), response_speed: None })");
  EXPECT_EQ(to_string(read<RuleActionConfig>(
                R"({"type":"breakpoint","mode":"both","condition":{"conditions":[{"field":"url","operator":"not_eq"}]}})")),
            R"(Breakpoint { id: None, enabled: None, mode: Both, timeout_sec: None, condition: )"
            R"(Some(BreakpointConditionGroup { logic: None, conditions: [BreakpointCondition { field: "url", )"
            R"(operator: NotEq, value: "" }] }), priority: None, preset: None })");
}

TEST(ApplyRuleTest, TerminalDebugForms) {
  using utils::debug::to_string;
  const std::optional<TerminalAction> content = TerminalAction::Forward{
      ForwardAction::ReturnContent{"a\"b", "text/plain", 201, utils::HeaderMap{{"X-A", "1"}}}};
  EXPECT_EQ(to_string(content),
            R"(Some(Forward(ReturnContent { content: "a\"b", content_type: Some("text/plain"), status_code: 201, )"
            R"(headers: Some({"X-A": "1"}) })))");
  const TerminalAction local = TerminalAction::Forward{
      ForwardAction::MapLocal{"/d/x", std::nullopt, 200, 404, std::nullopt, "/d"}};
  EXPECT_EQ(to_string(local),
            R"(Forward(MapLocal { file_path: "/d/x", content_type: None, status_code: 200, )"
            R"(missing_status_code: Some(404), headers: None }))");
  ThrottleConfig throttle;
  throttle.response_kbps = 5;
  EXPECT_EQ(to_string(TerminalAction{TerminalAction::Forward{ForwardAction::Throttle{throttle}}}),
            "Forward(Throttle { config: ThrottleConfig { request_kbps: None, request_burst_kbps: None, "
            "response_kbps: Some(5), response_burst_kbps: None } })");
  EXPECT_EQ(to_string(TerminalAction{TerminalAction::Forward{ForwardAction::ForwardToUrl{"u", true, 1, "http"}}}),
            R"(Forward(ForwardToUrl { url: "u", follow_redirects: true, timeout_ms: 1, protocol: Some("http") }))");
  EXPECT_EQ(to_string(TerminalAction{TerminalAction::Offline{}}), "Offline");
  EXPECT_EQ(to_string(TerminalAction{TerminalAction::Continue{}}), "Continue");
  EXPECT_EQ(to_string(TerminalAction{TerminalAction::Forward{ForwardAction::Continue{}}}), "Forward(Continue)");
}

}  // namespace
}  // namespace vantrel::rules
