// Answers the proxy gives itself: terminal rule actions, the placeholder a
// local answer of the response stage fills, and failure responses that the
// response-stage rules turn into answers. The client is the far end of an
// in-memory connection; the hooks record what the session reported.
#include "protocols/engines/http1/local_answers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>

#include "core/breakpoint/manager.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "support/breakpoint_answerer.hpp"
#include "support/log_capture.hpp"
#include "support/recording_hooks.hpp"
#include "utils/runtime.hpp"
#include "utils/stream.hpp"
#include "utils/timeout.hpp"
#include "utils/uuid.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
namespace stage = rules::response_stage;
using core::breakpoint::BreakpointDecisionAction;
using core::breakpoint::BreakpointManager;
using rules::ForwardAction;
using rules::TerminalAction;
using testing_support::HookOp;
using testing_support::LogCapture;
using testing_support::RecordingHooks;
using ResponseOp = rules::ModifyResponseOperationConfig;

constexpr std::string_view kUrl = "http://a.test/form?x=1";
constexpr std::string_view kEngineTarget = "vantrel_protocols::engines::http1::engine";
constexpr std::string_view kFailure = "Connection failed: refused";
constexpr std::string_view kAbortError = "BP_ABORT_RESPONSE|断点手动中止（response）";

// What the client read, split at the head's end.
struct Received {
  std::string raw;
  std::string status_line() const { return raw.substr(0, raw.find("\r\n")); }
  std::string head() const { return raw.substr(0, raw.find("\r\n\r\n") + 2); }
  std::string body() const {
    const auto end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
  }
  bool has_field(std::string_view name, std::string_view value) const {
    return head().find("\r\n" + std::string(name) + ": " + std::string(value) + "\r\n") != std::string::npos;
  }
};

ResponseOp set_header(std::string name, std::string value) {
  return ResponseOp::SetResponseHeaders{{{std::move(name), std::move(value)}}};
}

ResponseOp rewrite_status(std::uint16_t status) {
  ResponseOp::RewriteResponseStatus op;
  op.status_code = status;
  return op;
}

rules::RuleApplyOutcome with_terminal(TerminalAction terminal) {
  rules::RuleApplyOutcome match;
  match.terminal = std::move(terminal);
  return match;
}

rules::RuleApplyOutcome reject(std::uint16_t status, std::optional<std::string> reason,
                               rules::RejectModeConfig mode = rules::RejectModeConfig::Response) {
  return with_terminal(TerminalAction::Reject{ForwardAction::Reject{status, std::move(reason), mode}});
}

rules::RuleApplyOutcome return_content(std::string content, std::optional<std::string> type,
                                       std::optional<utils::HeaderMap> extra = std::nullopt) {
  ForwardAction::ReturnContent action;
  action.content = std::move(content);
  action.content_type = std::move(type);
  action.status_code = 201;
  action.headers = std::move(extra);
  return with_terminal(TerminalAction::Forward{action});
}

rules::BreakpointSpec response_breakpoint() {
  rules::BreakpointSpec spec;
  spec.rule_id = "bp";
  spec.action_id = "act";
  spec.mode = rules::BreakpointMode::Response;
  spec.timeout_sec = 30;
  return spec;
}

std::string text(const std::optional<std::vector<std::uint8_t>>& body) {
  return body ? std::string(body->begin(), body->end()) : "<none>";
}

core::BodyStorage memory(std::string_view bytes) { return core::body_storage::Memory{{bytes.begin(), bytes.end()}}; }

// A client connection whose sending side cannot be shut.
class UnclosableStream final : public utils::EngineStream {
 public:
  explicit UnclosableStream(executor_type ex) : ex_(std::move(ex)) {}
  void close() noexcept override {}
  executor_type get_executor() override { return ex_; }
  std::string written;

 protected:
  utils::Awaitable<utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t>) override { co_return 0; }
  utils::Awaitable<utils::Result<void>> do_write_all(std::span<const std::uint8_t> data) override {
    written.append(data.begin(), data.end());
    co_return utils::Result<void>{};
  }
  utils::Awaitable<utils::Result<void>> do_shutdown_write() override {
    co_return utils::fail(utils::ProxyError::io("broken pipe"));
  }

 private:
  executor_type ex_;
};

class LocalAnswersTest : public ::testing::Test {
 protected:
  LocalAnswersTest() {
    EXPECT_TRUE(core::breakpoint::set_global_breakpoint_manager(manager_));
    fresh();
    request_.method = "POST";
    request_.target = std::string(kUrl);
    request_.headers = {{"Host", "a.test"}, {"Content-Type", "text/plain"}};
    request_.body = Body{'h', 'i'};
  }

  // A new client connection and new hooks, for the next case of a table.
  void fresh() {
    auto [proxy_end, client_end] = utils::make_duplex(runtime_.executor());
    proxy_end_ = std::move(proxy_end);
    client_end_ = std::move(client_end);
    client_ = proxy_end_.get();
    hooks_ = std::make_unique<RecordingHooks>();
  }

  LocalAnswerContext context() {
    return LocalAnswerContext{std::string(kUrl), start_,  *client_, *hooks_,  "conn-1",         protocol_,
                              routing_,          "sess-1", "POST",   request_, parent_session_id_};
  }

  utils::Result<core::CompletedSessionRecord> terminal(const rules::RuleApplyOutcome& match) {
    return utils::block_on(runtime_, execute_terminal_action(context(), match));
  }
  core::CompletedSessionRecord map_local(const rules::RuleApplyOutcome& match) {
    return utils::block_on(runtime_, send_map_local_response(context(), match));
  }
  utils::Result<std::optional<core::CompletedSessionRecord>> failure(const rules::RuleApplyOutcome* match,
                                                                     bool already_reported = false) {
    return utils::block_on(runtime_,
                           send_failure_response(context(), std::string(kFailure), match, already_reported));
  }

  // What the client reads up to the end of the stream. `shut_proxy_side`
  // ends the proxy's sending side first, for the answers that leave it open.
  Received received(bool shut_proxy_side = true) {
    if (shut_proxy_side) (void)utils::block_on(runtime_, proxy_end_->shutdown_write());
    auto read_to_end = [](utils::EngineStream& stream) -> asio::awaitable<std::optional<std::string>> {
      std::string out;
      std::array<std::uint8_t, 4096> buf{};
      for (;;) {
        auto n = co_await stream.read_some(buf);
        if (!n) co_return std::nullopt;
        if (*n == 0) co_return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    };
    auto bounded = [](utils::EngineStream& stream, auto read) -> asio::awaitable<std::optional<std::string>> {
      auto result = co_await utils::with_timeout(read(stream), std::chrono::seconds(5));
      co_return result ? *result : std::nullopt;
    };
    auto got = utils::block_on(runtime_, bounded(*client_end_, read_to_end));
    EXPECT_TRUE(got.has_value()) << "the client saw no orderly end of the stream";
    return Received{got.value_or("")};
  }

  core::SessionCompleteInfo completion() const {
    auto call = hooks_->find(HookOp::SessionCompleted);
    EXPECT_TRUE(call.has_value());
    return call && call->completion ? *call->completion : core::SessionCompleteInfo{};
  }

  // Answers each response breakpoint hit with the next scripted decision.
  void answer_breakpoints(std::deque<core::breakpoint::BreakpointDecision> decisions) {
    testing_support::answer_breakpoint_holds(runtime_.executor(), manager_, std::move(decisions));
  }

  utils::Runtime runtime_{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<BreakpointManager> manager_ = std::make_shared<BreakpointManager>(5);
  std::unique_ptr<RecordingHooks> hooks_;
  core::RoutingContext routing_;
  Http1Request request_;
  std::string protocol_ = "HTTP/1.1";
  std::optional<std::string> parent_session_id_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  utils::BoxedStream proxy_end_;
  utils::BoxedStream client_end_;
  // The stream the answers write to: the proxy's end unless a test swaps it.
  utils::EngineStream* client_ = nullptr;
};

const std::vector<std::string> kAnswerReports = {"on_request_received", "on_response_received",
                                                 "on_response_timing", "on_session_completed"};

TEST_F(LocalAnswersTest, TerminalActionsThatAreNoAnswerEndBeforeAnythingHappens) {
  struct Case {
    std::string name;
    rules::RuleApplyOutcome match;
    std::string error;
  };
  ForwardAction::ForwardToUrl to_url;
  to_url.url = "http://b.test/";
  const std::vector<Case> cases = {
      {"absent", rules::RuleApplyOutcome{}, "Terminal action missing"},
      {"forward_to_url", with_terminal(TerminalAction::Forward{to_url}),
       "Terminal forward action resolved to no response"},
      {"forward_reject", with_terminal(TerminalAction::Forward{ForwardAction::Reject{403, std::nullopt}}),
       "Terminal forward action resolved to no response"},
      {"forward_throttle", with_terminal(TerminalAction::Forward{ForwardAction::Throttle{}}),
       "Terminal forward action resolved to no response"},
      {"forward_continue", with_terminal(TerminalAction::Forward{ForwardAction::Continue{}}),
       "Terminal forward action resolved to no response"},
      {"reject without a resolved mode", with_terminal(TerminalAction::Reject{ForwardAction::Continue{}}),
       "Terminal reject action resolved to invalid payload"},
      {"breakpoint", with_terminal(TerminalAction::Breakpoint{}), "Terminal rule resolved to no response"},
      {"continue", with_terminal(TerminalAction::Continue{}), "Terminal rule resolved to no response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = terminal(c.match);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), utils::ProxyError::Kind::RuleRejected);
    EXPECT_EQ(result.error().to_string(), "Request rejected by rule: " + c.error);
    EXPECT_EQ(hooks_->count(), 0u);
  }
  EXPECT_EQ(received().raw, "");
}

TEST_F(LocalAnswersTest, RejectWithResponseAnswersWithItsStatusAndRecordsTheError) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> reason;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {403, std::nullopt, "HTTP/1.1 403 Forbidden", "Request rejected by forward rule"},
      {418, std::nullopt, "HTTP/1.1 418 Unknown", "Request rejected by forward rule"},
      {404, "go away", "HTTP/1.1 404 Not Found", "go away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fresh();
    auto record = terminal(reject(c.status, c.reason));
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ((*record)->session_id, "sess-1");

    const Received got = received();
    EXPECT_EQ(got.status_line(), c.status_line);
    EXPECT_TRUE(got.has_field("Content-Type", "text/plain")) << got.raw;
    EXPECT_TRUE(got.has_field("Content-Length", std::to_string(c.body.size()))) << got.raw;
    EXPECT_TRUE(got.has_field("Connection", "close")) << got.raw;
    EXPECT_EQ(got.body(), c.body);

    EXPECT_EQ(hooks_->names(), kAnswerReports);
    const auto done = completion();
    EXPECT_EQ(done.status_code, c.status);
    EXPECT_EQ(done.error, true);
    EXPECT_EQ(done.error_msg, "Request rejected by forward rule with status " + std::to_string(c.status));
    EXPECT_EQ(done.response_body_storage, memory(c.body));
  }
}

TEST_F(LocalAnswersTest, TheSessionRecordCarriesTheRequestAndTheAnswerAsSent) {
  protocol_ = "HTTPS";
  parent_session_id_ = "sess-connect";
  start_ = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  auto record = terminal(reject(403, std::nullopt));
  ASSERT_TRUE(record.has_value());
  (void)received();

  const auto request = hooks_->find(HookOp::RequestReceived);
  ASSERT_TRUE(request && request->request);
  EXPECT_EQ(request->id, "sess-1");
  EXPECT_EQ(request->request->method, "POST");
  EXPECT_EQ(request->request->url, kUrl);
  EXPECT_EQ(text(request->request->body), "hi");
  EXPECT_EQ(request->request->body_storage, "memory");

  const auto response = hooks_->find(HookOp::ResponseReceived);
  ASSERT_TRUE(response && response->response);
  EXPECT_EQ(response->response->status_code, 403);
  EXPECT_EQ(response->response->status_message, "Forbidden");
  EXPECT_EQ(text(response->response->body), "Request rejected by forward rule");
  EXPECT_EQ(response->response->is_streaming, std::nullopt);

  const auto timing = hooks_->find(HookOp::ResponseTiming);
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->first, 0u);
  EXPECT_GE(timing->second, 1500u);
  EXPECT_LT(timing->second, 60'000u);

  const auto done = completion();
  EXPECT_EQ(done.protocol, "HTTPS");
  EXPECT_EQ(done.method, "POST");
  EXPECT_EQ(done.url, kUrl);
  EXPECT_EQ(done.parent_session_id, "sess-connect");
  EXPECT_EQ(done.request_headers, request_.headers);
  EXPECT_EQ(done.request_body_storage, memory("hi"));
  ASSERT_TRUE(done.response_headers.has_value());
  EXPECT_NE(done.response_headers->find("Content-Length"), nullptr);
  EXPECT_EQ(done.set_cookies, std::vector<std::string>{});
  // Fields the answer has nothing to say about stay empty.
  EXPECT_EQ(done.duration_ms, std::nullopt);
  EXPECT_EQ(done.server_addr, std::nullopt);
  EXPECT_EQ(done.status_message, std::nullopt);
}

TEST_F(LocalAnswersTest, RejectWithNetworkErrorHalfClosesWithoutAByte) {
  for (const auto& reason : {std::optional<std::string>{}, std::optional<std::string>{"blocked here"}}) {
    SCOPED_TRACE(reason.value_or("<no reason>"));
    fresh();
    request_.body.reset();
    auto record = terminal(reject(403, reason, rules::RejectModeConfig::NetworkError));
    ASSERT_TRUE(record.has_value());

    // The proxy's side is left as the answer made it: the client reads the end.
    EXPECT_EQ(received(/*shut_proxy_side=*/false).raw, "");
    EXPECT_EQ(hooks_->names(), (std::vector<std::string>{"on_request_received", "on_session_completed"}));
    const auto done = completion();
    EXPECT_EQ(done.status_code, std::nullopt);
    EXPECT_EQ(done.error, true);
    EXPECT_EQ(done.error_msg, reason.value_or("Request rejected with network error"));
    EXPECT_EQ(done.url, kUrl);
    EXPECT_EQ(done.request_body_storage, core::BodyStorage{core::body_storage::None{}});
    EXPECT_EQ(done.response_headers, std::nullopt);
    EXPECT_EQ(done.set_cookies, std::nullopt);
    EXPECT_EQ(done.response_body_storage, std::nullopt);
  }
}

TEST_F(LocalAnswersTest, AFailedShutdownIsWarnedAndTheSessionStillCompletes) {
  LogCapture logs("warn");
  UnclosableStream stream(runtime_.executor());
  client_ = &stream;
  auto record = terminal(reject(403, std::nullopt, rules::RejectModeConfig::NetworkError));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(stream.written, "");
  EXPECT_EQ(logs.messages(kEngineTarget),
            std::vector<std::string>{"[conn-1][sess-1][RULE] 关闭连接失败 (network error): Connection failed: "
                                     "Failed to shutdown stream: broken pipe"});
  EXPECT_EQ(hooks_->names(), (std::vector<std::string>{"on_request_received", "on_session_completed"}));
  EXPECT_EQ(completion().error_msg, "Request rejected with network error");
}

TEST_F(LocalAnswersTest, OfflineAnswersWithTheSimulatedOutage) {
  auto record = terminal(with_terminal(TerminalAction::Offline{}));
  ASSERT_TRUE(record.has_value());
  const Received got = received();
  EXPECT_EQ(got.status_line(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(got.has_field("X-Vantrel-Simulated", "offline")) << got.raw;
  EXPECT_TRUE(got.has_field("Content-Length", "25")) << got.raw;
  EXPECT_EQ(got.body(), "Simulated offline network");
  const auto done = completion();
  EXPECT_EQ(done.status_code, 503);
  EXPECT_EQ(done.error, true);
  EXPECT_EQ(done.error_msg, "Simulated offline network");
}

TEST_F(LocalAnswersTest, ReturnedContentIsTypedFromTheContentUnlessAFieldSaysOtherwise) {
  struct Case {
    std::string name;
    std::optional<std::string> type;
    std::optional<utils::HeaderMap> extra;
    std::string expected_type;
  };
  const std::vector<Case> cases = {
      {"detected", std::nullopt, std::nullopt, "application/json"},
      {"given", "text/x-given", std::nullopt, "text/x-given"},
      {"extra field wins", "text/x-given", utils::HeaderMap{{"Content-Type", "image/png"}, {"X-Extra", "1"}},
       "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto record = terminal(return_content(R"({"ok":true})", c.type, c.extra));
    ASSERT_TRUE(record.has_value());
    const Received got = received();
    EXPECT_EQ(got.status_line(), "HTTP/1.1 201 Created");
    EXPECT_TRUE(got.has_field("Content-Type", c.expected_type)) << got.raw;
    EXPECT_EQ(got.head().find("Content-Type:"), got.head().rfind("Content-Type:")) << "one Content-Type";
    EXPECT_TRUE(got.has_field("Content-Length", "11")) << got.raw;
    EXPECT_EQ(got.body(), R"({"ok":true})");
    if (c.extra) {
      EXPECT_TRUE(got.has_field("X-Extra", "1"));
    }
    const auto done = completion();
    EXPECT_EQ(done.status_code, 201);
    EXPECT_EQ(done.error, false);
    EXPECT_EQ(done.error_msg, std::nullopt);
  }
}

TEST_F(LocalAnswersTest, AResponseActionOfTheMatchedRulesRewritesTheAnswer) {
  auto match = reject(403, std::nullopt);
  match.response_actions = {stage::Modify{{rewrite_status(200), set_header("X-Rule", "yes")}}};
  auto record = terminal(match);
  ASSERT_TRUE(record.has_value());
  const Received got = received();
  EXPECT_EQ(got.status_line().rfind("HTTP/1.1 200 ", 0), 0u) << got.raw;
  EXPECT_TRUE(got.has_field("X-Rule", "yes")) << got.raw;
  EXPECT_EQ(hooks_->find(HookOp::ResponseReceived)->response->status_code, 200);
  const auto done = completion();
  EXPECT_EQ(done.status_code, 200);
  // The error fields are the reject's, whatever the rules made of its answer.
  EXPECT_EQ(done.error, true);
  EXPECT_EQ(done.error_msg, "Request rejected by forward rule with status 403");
  ASSERT_TRUE(done.response_headers);
  EXPECT_NE(done.response_headers->find("X-Rule"), nullptr);
}

TEST_F(LocalAnswersTest, AResponseBreakpointHoldsATerminalAnswerToo) {
  auto match = return_content("hello", "text/plain");
  match.breakpoints = {response_breakpoint()};
  answer_breakpoints({{BreakpointDecisionAction::Abort, std::nullopt}});
  auto record = terminal(match);
  ASSERT_TRUE(record.has_value());
  const Received got = received();
  EXPECT_EQ(got.status_line(), "HTTP/1.1 499 Breakpoint Aborted");
  EXPECT_TRUE(got.has_field("x-vantrel-breakpoint-abort", "response")) << got.raw;
  EXPECT_EQ(hooks_->names(), kAnswerReports);
  EXPECT_EQ(completion().status_code, 499);
}

TEST_F(LocalAnswersTest, AClientGoneBeforeTheWriteGetsOneWarningAndACompletedSession) {
  LogCapture logs("warn");
  client_end_->close();
  auto record = terminal(reject(403, std::nullopt));
  ASSERT_TRUE(record.has_value());
  const auto warnings = logs.messages(kEngineTarget);
  ASSERT_EQ(warnings.size(), 1u) << logs.joined();
  EXPECT_EQ(warnings[0].rfind("[conn-1][sess-1][RULE] 发送终止响应失败: ", 0), 0u) << warnings[0];
  EXPECT_EQ(hooks_->names(), kAnswerReports);
  EXPECT_EQ(completion().status_code, 403);
  EXPECT_EQ(completion().error, true);
}

class MapLocalAnswerTest : public LocalAnswersTest {
 protected:
  MapLocalAnswerTest() {
    dir_ = std::filesystem::temp_directory_path() / ("vantrel-local-answers-" + utils::uuid_v4());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "page.txt") << "from disk";
  }
  ~MapLocalAnswerTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

TEST_F(MapLocalAnswerTest, TheResponseStageFillsThePlaceholderWithThePendingLocalAnswer) {
  struct Case {
    std::string name;
    std::string file;
    std::uint16_t status;
    std::string body;  // empty: the failure page, not checked
  };
  const std::vector<Case> cases = {
      {"file", "page.txt", 200, "from disk"},
      {"missing file", "absent.txt", 410, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    rules::RuleApplyOutcome match;
    stage::MapLocal answer;
    answer.file_path = (dir_ / c.file).string();
    answer.status_code = 200;
    answer.missing_status_code = 410;
    match.map_local = answer;
    const auto record = map_local(match);
    EXPECT_EQ(record->session_id, "sess-1");

    const Received got = received();
    EXPECT_EQ(got.status_line().rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << got.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body(), c.body);
    }
    EXPECT_TRUE(got.has_field("Content-Length", std::to_string(got.body().size()))) << got.raw;

    EXPECT_EQ(hooks_->names(), kAnswerReports);
    const auto response = hooks_->find(HookOp::ResponseReceived);
    EXPECT_EQ(response->response->status_code, c.status);
    EXPECT_EQ(text(response->response->body), got.body());
    const auto done = completion();
    EXPECT_EQ(done.status_code, c.status);
    // Its column has no error, whatever the answer.
    EXPECT_EQ(done.error, false);
    EXPECT_EQ(done.error_msg, std::nullopt);
    EXPECT_EQ(done.response_body_storage, memory(got.body()));
  }
}

TEST_F(MapLocalAnswerTest, APlaceholderLeftByTheRulesGoesOutEmpty) {
  rules::RuleApplyOutcome match;
  match.response_actions = {stage::Modify{{set_header("X-Rule", "yes")}}};
  (void)map_local(match);
  const Received got = received();
  EXPECT_EQ(got.status_line(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(got.has_field("X-Rule", "yes")) << got.raw;
  EXPECT_TRUE(got.has_field("Content-Length", "0")) << got.raw;
  EXPECT_EQ(got.body(), "");
  EXPECT_EQ(completion().response_body_storage, core::BodyStorage{core::body_storage::None{}});
}

TEST_F(MapLocalAnswerTest, ATerminalLocalFileIsServedFromDisk) {
  ForwardAction::MapLocal action;
  action.file_path = (dir_ / "page.txt").string();
  action.status_code = 200;
  auto record = terminal(with_terminal(TerminalAction::Forward{action}));
  ASSERT_TRUE(record.has_value());
  const Received got = received();
  EXPECT_EQ(got.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(got.body(), "from disk");
  EXPECT_EQ(completion().status_code, 200);
  EXPECT_EQ(completion().error, false);
}

TEST_F(LocalAnswersTest, FailuresTheRulesDoNotChangeAreLeftToTheCaller) {
  struct Case {
    std::string name;
    std::optional<rules::RuleApplyOutcome> match;
  };
  rules::RuleApplyOutcome request_work;
  request_work.request_actions = {rules::RequestStageAction::Modify{}};
  request_work.request_modifications = {{}};
  rules::RuleApplyOutcome filters_only;
  filters_only.deferred_response_rules = {rules::DeferredResponseRule{"f", {}, "", std::nullopt}};
  stage::MapLocal pending;
  pending.file_path = "/nonexistent/vantrel-test/file.txt";
  filters_only.map_local = pending;
  rules::RuleApplyOutcome header_only_extra;
  // A modify action whose only operation leaves the failure as it was.
  header_only_extra.response_actions = {stage::Modify{{set_header("Content-Type", "text/plain")}}};
  const std::vector<Case> cases = {
      {"no rule result", std::nullopt},
      {"request-stage work only", request_work},
      {"filter rules and a pending local answer only", filters_only},
      {"a response action that changes nothing", header_only_extra},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = failure(c.match ? &*c.match : nullptr);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(hooks_->count(), 0u);
  }
  EXPECT_EQ(received().raw, "");
}

TEST_F(LocalAnswersTest, ABreakpointContinuedUnchangedLeavesTheFailureToTheCaller) {
  rules::RuleApplyOutcome match;
  match.breakpoints = {response_breakpoint()};
  answer_breakpoints({{BreakpointDecisionAction::Continue, std::nullopt}});
  auto result = failure(&match);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(hooks_->count(), 0u);
  EXPECT_EQ(received().raw, "");
}

// A rewrite that cannot apply changes nothing, so the failure stays the
// caller's; an offline step cuts the answer off, which the caller carries out.
TEST_F(LocalAnswersTest, AFailureNoRuleChangedIsTheCallersAndAnOfflineStepCutsIt) {
  rules::RuleApplyOutcome match;
  ResponseOp::TextReplaceResponseBody bad_pattern;
  bad_pattern.find = "(";
  bad_pattern.replace = "x";
  bad_pattern.use_regex = true;
  match.response_actions = {stage::Modify{{bad_pattern}}};
  auto result = failure(&match);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(hooks_->count(), 0u);
  EXPECT_EQ(received().raw, "");

  fresh();
  match.response_actions = {stage::Offline{}};
  auto cut = failure(&match);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(shared::is_simulated_offline_cut(cut.error())) << cut.error();
  EXPECT_EQ(hooks_->count(), 0u);
  EXPECT_EQ(received().raw, "");
}

// A local answer (returned content, a file, even the offline reply) whose
// response stage goes offline never reaches the client.
TEST_F(LocalAnswersTest, AResponseStageOfflineCutsALocalAnswerOff) {
  for (const bool content : {true, false}) {
    SCOPED_TRACE(content ? "returned content" : "map local");
    fresh();
    auto match = content ? with_terminal(TerminalAction::Forward{ForwardAction::ReturnContent{"hi", {}, 200, {}}})
                         : rules::RuleApplyOutcome{};
    match.response_actions.push_back(stage::Offline{});
    if (content) {
      ASSERT_TRUE(terminal(match).has_value());
    } else {
      (void)map_local(match);
    }
    EXPECT_EQ(received(/*shut_proxy_side=*/false).raw, "");
    EXPECT_EQ(hooks_->names(), (std::vector<std::string>{"on_request_received", "on_session_completed"}));
    const auto done = completion();
    EXPECT_EQ(done.status_code, std::nullopt);
    EXPECT_EQ(done.error, true);
    EXPECT_EQ(done.error_msg, "Simulated offline network");
    EXPECT_EQ(done.response_body_storage, std::nullopt);
  }
}

TEST_F(LocalAnswersTest, AFailureTheRulesChangedIsSentAndDecidesTheSessionsError) {
  struct Case {
    std::string name;
    std::vector<ResponseOp> operations;
    std::uint16_t status;
    std::string status_line;
    std::optional<std::string> marker;  // field the client must see
    bool error;
    std::optional<std::string> error_msg;
  };
  const std::vector<Case> cases = {
      {"status rewritten to 200", {rewrite_status(200)}, 200, "HTTP/1.1 200 OK", std::nullopt, false, std::nullopt},
      {"a header added", {set_header("X-Rule", "yes")}, 599, "HTTP/1.1 599 Unknown", "X-Rule: yes", true,
       std::string(kFailure)},
      {"abort marker in upper case", {set_header("X-VANTREL-BREAKPOINT-ABORT", "RESPONSE")}, 599, "HTTP/1.1 599 Unknown",
       "X-VANTREL-BREAKPOINT-ABORT: RESPONSE", true, std::string(kAbortError)},
      {"marker with another value", {set_header("x-vantrel-breakpoint-abort", "request")}, 599, "HTTP/1.1 599 Unknown",
       "x-vantrel-breakpoint-abort: request", true, std::string(kFailure)},
      {"marker with another value, status rewritten",
       {set_header("x-vantrel-breakpoint-abort", "request"), rewrite_status(404)},
       404,
       "HTTP/1.1 404 Not Found",
       std::nullopt,
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    rules::RuleApplyOutcome match;
    match.response_actions = {stage::Modify{c.operations}};
    auto result = failure(&match);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());

    const Received got = received();
    EXPECT_EQ(got.status_line(), c.status_line);
    EXPECT_EQ(got.body(), kFailure);
    if (c.marker) {
      EXPECT_NE(got.head().find("\r\n" + *c.marker + "\r\n"), std::string::npos) << got.raw;
    }

    EXPECT_EQ(hooks_->names(), kAnswerReports);
    EXPECT_EQ(hooks_->find(HookOp::ResponseReceived)->response->status_code, c.status);
    const auto done = completion();
    EXPECT_EQ(done.status_code, c.status);
    EXPECT_EQ(done.error, c.error);
    EXPECT_EQ(done.error_msg, c.error_msg);
    EXPECT_EQ(done.response_body_storage, memory(kFailure));
    EXPECT_EQ(done.request_headers, request_.headers);
  }
}

TEST_F(LocalAnswersTest, AResponseAbortedAtABreakpointIsSentWithItsMarker) {
  rules::RuleApplyOutcome match;
  match.breakpoints = {response_breakpoint()};
  answer_breakpoints({{BreakpointDecisionAction::Abort, std::nullopt}});
  auto result = failure(&match);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  const Received got = received();
  EXPECT_TRUE(got.has_field("x-vantrel-breakpoint-abort", "response")) << got.raw;
  EXPECT_EQ(hooks_->names(), kAnswerReports);
  const auto done = completion();
  EXPECT_EQ(done.error, true);
  EXPECT_EQ(done.error_msg, kAbortError);
}

TEST_F(LocalAnswersTest, AnAlreadyReportedRequestIsNotReportedAgain) {
  rules::RuleApplyOutcome match;
  match.response_actions = {stage::Modify{{rewrite_status(200)}}};
  auto result = failure(&match, /*already_reported=*/true);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(received().status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(hooks_->names(),
            (std::vector<std::string>{"on_response_received", "on_response_timing", "on_session_completed"}));
}

TEST_F(LocalAnswersTest, AChangedFailureTheClientCannotTakeIsStillCompleted) {
  LogCapture logs("warn");
  client_end_->close();
  rules::RuleApplyOutcome match;
  match.response_actions = {stage::Modify{{rewrite_status(200)}}};
  auto result = failure(&match);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  const auto warnings = logs.messages(kEngineTarget);
  ASSERT_EQ(warnings.size(), 1u) << logs.joined();
  EXPECT_EQ(warnings[0].rfind("[conn-1][sess-1][RULE] 发送失败合成响应失败: ", 0), 0u) << warnings[0];
  EXPECT_EQ(hooks_->names(), kAnswerReports);
  EXPECT_EQ(completion().status_code, 200);
}

}  // namespace
}  // namespace vantrel::protocols::http1
