// Forwarding one request upstream: the request-stage routes, normalising, the
// framing of a held body, the head and body through the request limiter, the
// three body paths with their capture files, and the failures.
#include "protocols/engines/http1/request_forward.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "core/breakpoint/manager.hpp"
#include "core/recorder/hook_records.hpp"
#include "protocols/engines/http1/body_reader.hpp"
#include "support/breakpoint_answerer.hpp"
#include "support/log_capture.hpp"
#include "support/program_files.hpp"
#include "support/scripted_peer.hpp"
#include "support/stream_reading.hpp"
#include "support/throttle_doubles.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using core::breakpoint::BreakpointDecisionAction;
using core::breakpoint::BreakpointManager;
using core::breakpoint::BreakpointPatch;
using ReqOp = rules::ModifyRequestOperationConfig;
using Step = rules::RequestStageAction;
using utils::ProxyError;
namespace fs = std::filesystem;

constexpr std::string_view kStreamInfo = "请求限速配置 stream";
constexpr std::string_view kStreamingWarn = "Streaming request body modifications are not supported, ignoring";
constexpr std::string_view kCaptureWarn = "Failed to create request body capture file: ";

std::string chunked(const std::vector<std::string>& chunks) {
  std::string wire;
  for (const auto& c : chunks) wire += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  return wire + "0\r\n\r\n";
}

std::string post_head(std::string_view framing_line) {
  return fmt::format("POST http://example.test/up?q=1 HTTP/1.1\r\nHost: example.test\r\n{}\r\n\r\n", framing_line);
}

rules::BreakpointSpec request_breakpoint() {
  rules::BreakpointSpec spec;
  spec.rule_id = "bp";
  spec.timeout_sec = 30;
  spec.mode = rules::BreakpointMode::Request;
  return spec;
}

ReqOp replace_body(std::string content) {
  return ReqOp::ReplaceRequestBody{rules::ReplaceBodyTypeConfig::Raw, std::move(content), std::nullopt, std::nullopt};
}
ReqOp set_header_op(std::string name, std::string value) {
  return ReqOp::SetRequestHeaders{{{std::move(name), std::move(value)}}};
}

struct Forwarded {
  utils::Result<ForwardedRequest> result;
  // What the client connection still holds behind the request: the buffer's
  // rest, then the unread bytes.
  std::string rest;
};

asio::awaitable<Forwarded> run_forward(utils::EngineStream& client, utils::EngineStream& upstream,
                                       const ExchangeRuleState& state, fs::path dir, net::ThrottleClock& clock,
                                       bool engine_reads_body = false) {
  ReadBuffer buffer;
  auto head = co_await read_http1_request_head(client, buffer);
  if (!head) co_return Forwarded{utils::fail(std::move(head).error()), {}};
  if (engine_reads_body) {
    // As the engine does for a rule that must see the body first.
    auto body = co_await relay_chunked_body(client, buffer, head->framing, kMaxBodySize);
    if (!body) co_return Forwarded{utils::fail(std::move(body).error()), {}};
    head->body = std::move(*body);
  }
  auto result = co_await forward_request_upstream(client, upstream, *head, buffer, state, dir, clock);
  std::string rest(buffer.view());
  auto unread = co_await test::read_to_end(client);
  if (unread) rest += *unread;
  co_return Forwarded{std::move(result), std::move(rest)};
}

class RequestForwardTest : public ::testing::Test {
 protected:
  RequestForwardTest() {
    state.rate_limit_presets = rules::RateLimitStoreConfig{};
    (void)core::breakpoint::set_global_breakpoint_manager(manager);
  }

  // The client sends `pieces` (the head first), then ends (with `end` when given).
  Forwarded forward(std::vector<std::string> pieces, std::optional<ProxyError> end = std::nullopt,
                    bool engine_reads_body = false) {
    if (!decisions.empty()) answer_breakpoint_holds(runtime.executor(), manager, std::exchange(decisions, {}), &hits);
    ScriptedStream client(runtime.io_context(), std::move(pieces), std::move(end));
    return utils::block_on(runtime, run_forward(client, upstream, state, body_dir, clock, engine_reads_body));
  }

  // The body files, once the blocking pool (one thread) has run what was
  // handed to it: a capture left behind by a failed relay is written there.
  std::vector<fs::path> capture_files() {
    auto settle = []() -> boost::asio::awaitable<int> {
      auto job = [] { return 0; };
      co_return co_await utils::spawn_blocking(std::move(job));
    };
    (void)utils::block_on(runtime, settle());
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(body_dir, ec)) out.push_back(entry.path());
    return out;
  }

  // How many of the head lines the destination got are fields named `name`.
  int head_lines_named(std::string_view name) const {
    const std::string all = upstream.all();
    const std::string head = all.substr(0, all.find("\r\n\r\n") + 2);
    int n = 0;
    for (std::size_t at = 0; at < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      const std::string_view line(head.data() + at, end - at);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          utils::eq_ignore_ascii_case(line.substr(0, name.size()), name)) {
        ++n;
      }
      at = end + 2;
    }
    return n;
  }

  ProgramFolders folders{"request-forward"};
  fs::path body_dir = folders.root / "body_cache";
  std::shared_ptr<BreakpointManager> manager = std::make_shared<BreakpointManager>(5);
  // What the user does at each hold, and the hits as they came.
  std::deque<core::breakpoint::BreakpointDecision> decisions;
  std::vector<core::breakpoint::BreakpointHitEvent> hits;
  LogCapture logs{"info"};
  utils::Runtime runtime{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  FakeClock clock;
  RecordingStream upstream{runtime.executor(), clock};
  ExchangeRuleState state;
};

TEST_F(RequestForwardTest, HeadOnlyRequestIsNormalisedAndFlushed) {
  auto got = forward({"GET http://example.test/a?b=1 HTTP/1.0\r\nHost: example.test\r\nProxy-Connection: keep-alive\r\n"
                      "\r\nGET /next HTTP/1.1\r\n"});
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(upstream.all(), "GET /a?b=1 HTTP/1.1\r\nHost: example.test\r\n\r\n");
  EXPECT_EQ(upstream.flushes, 1u);
  EXPECT_EQ(got.result->request.target, "/a?b=1");
  EXPECT_EQ(got.result->body_storage, std::nullopt);
  EXPECT_EQ(got.result->body_size, 0u);
  EXPECT_FALSE(got.result->body_truncated);
  EXPECT_EQ(got.rest, "GET /next HTTP/1.1\r\n");
  EXPECT_TRUE(capture_files().empty());
  EXPECT_FALSE(logs.contains(kStreamInfo));
}

// Where a streamed body's capture is kept.
enum class Kept { Nothing, Memory, File };

TEST_F(RequestForwardTest, StreamedBodiesAndTheirCaptureFiles) {
  const std::string long_chunked = chunked({std::string(30, 'c'), "dd"});
  struct Case {
    std::string name;
    std::uint64_t threshold;
    bool full;
    std::string framing_line;
    std::vector<std::string> body_pieces;
    Kept kept;
    std::string captured;
    std::uint64_t size;  // the message body's length
    bool truncated;
  };
  const std::string big(core::kInlineBodyLimit + 1, 'g');
  const Case cases[] = {
      // Nothing captured is no body to name: no file, as for a body with no framing.
      {"empty length body gets no file", 10, false, "Content-Length: 0", {}, Kept::Nothing, "", 0, false},
      {"length equal to the threshold", 10, false, "Content-Length: 10", {"01234", "56789"}, Kept::Memory,
       "0123456789", 10, false},
      {"one byte over: its first bytes kept", 10, false, "Content-Length: 11", {"0123456789", "X"}, Kept::Memory,
       "0123456789", 11, true},
      {"chunked past the threshold: first bytes of the wire", 10, false, "Transfer-Encoding: chunked",
       {long_chunked.substr(0, 7), long_chunked.substr(7)}, Kept::Memory, long_chunked.substr(0, 10), 32, true},
      {"full capture far above the threshold", 4, true, "Content-Length: 20000", {std::string(20000, 'f')},
       Kept::Memory, std::string(20000, 'f'), 20000, false},
      {"full capture past the inline limit", 4, true, "Content-Length: " + std::to_string(big.size()), {big},
       Kept::File, big, big.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(body_dir);
    upstream.writes.clear();
    logs.clear();
    state.body_capture.request_body_threshold_bytes = c.threshold;
    state.body_capture.capture_full_body_enabled = c.full;
    std::vector<std::string> pieces{post_head(c.framing_line)};
    std::string body;
    for (const auto& p : c.body_pieces) {
      pieces.push_back(p);
      body += p;
    }
    auto got = forward(pieces);
    ASSERT_TRUE(got.result) << got.result.error();
    EXPECT_EQ(upstream.all(), "POST /up?q=1 HTTP/1.1\r\nHost: example.test\r\n" + c.framing_line + "\r\n\r\n" + body);
    EXPECT_EQ(got.result->body_size, c.size);
    EXPECT_EQ(got.result->body_truncated, c.truncated);
    EXPECT_FALSE(got.result->request.body);
    EXPECT_TRUE(logs.contains(kStreamInfo));
    const auto files = capture_files();
    if (c.kept == Kept::File) {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(got.result->body_storage, files[0].filename().string());
      EXPECT_TRUE(read_file(files[0]) == c.captured);
      EXPECT_FALSE(got.result->captured_body);
    } else {
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(got.result->body_storage, std::nullopt);
      if (c.kept == Kept::Memory) {
        ASSERT_TRUE(got.result->captured_body);
        EXPECT_EQ(std::string(got.result->captured_body->begin(), got.result->captured_body->end()), c.captured);
      } else {
        EXPECT_FALSE(got.result->captured_body);
      }
    }
  }
}

// A body operation needs the body in memory: on a body still on the client
// connection it is left out (the other operations apply) and the client's
// body streams through unchanged, whichever route holds it.
TEST_F(RequestForwardTest, BodyOperationOnUnreadBodyIsLeftOut) {
  const std::vector<ReqOp> ops{set_header_op("X-Added", "1"), replace_body("replaced")};
  state.outcome.request_actions = {Step::Modify{ops}};
  auto got = forward({post_head("Content-Length: 5"), "hello"});
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(logs.count_containing(kStreamingWarn), 1u);
  EXPECT_EQ(upstream.all(),
            "POST /up?q=1 HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\nX-Added: 1\r\n\r\nhello");
  EXPECT_NE(got.result->body_storage, "memory");
  EXPECT_EQ(got.result->body_size, 5u);
}

// Once a breakpoint read the body, a later body operation changes it, and the
// held body goes out by its exact length; the client's chunked body was read.
TEST_F(RequestForwardTest, BodyHeldAfterBreakpointIsSentWithItsLength) {
  BreakpointPatch patch;
  patch.body = "from the user";
  struct Case {
    std::string name;
    std::vector<Step> steps;
    core::breakpoint::BreakpointDecision decision;
    std::string body;
  };
  const Case cases[] = {
      {"operation after the breakpoint",
       {Step::Breakpoint{request_breakpoint()}, Step::Modify{{replace_body("patched")}}},
       {BreakpointDecisionAction::Continue, std::nullopt},
       "patched"},
      {"breakpoint patch", {Step::Breakpoint{request_breakpoint()}}, {BreakpointDecisionAction::ContinueWithPatch, patch},
       "from the user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.writes.clear();
    state.outcome.request_actions = c.steps;
    decisions = {c.decision};
    hits.clear();
    auto got = forward({post_head("Transfer-Encoding: chunked"), chunked({"hel", "lo"}) + "NEXT"});
    ASSERT_TRUE(got.result) << got.result.error();
    ASSERT_EQ(hits.size(), 1u);
    ASSERT_TRUE(hits[0].request);
    EXPECT_EQ(hits[0].request->body, "hello");
    const std::string all = upstream.all();
    EXPECT_TRUE(all.ends_with(fmt::format("Content-Length: {}\r\n\r\n{}", c.body.size(), c.body))) << all;
    EXPECT_EQ(head_lines_named("Content-Length"), 1);
    EXPECT_EQ(head_lines_named("Transfer-Encoding"), 0);
    EXPECT_EQ(got.result->body_storage, "memory");
    EXPECT_EQ(got.result->body_size, c.body.size());
    EXPECT_FALSE(got.result->body_truncated);
    EXPECT_EQ(got.result->request.framing, BodyFraming::fixed(c.body.size()));
    EXPECT_EQ(got.rest, "NEXT");
    EXPECT_TRUE(capture_files().empty());
  }
}

// Without a body in memory a body operation makes none either: a bodiless
// request stays bodiless.
TEST_F(RequestForwardTest, BodyOperationGivesABodilessRequestNoBody) {
  state.outcome.request_actions = {Step::Modify{{replace_body("new")}}};
  auto got = forward({"PUT /x HTTP/1.1\r\nHost: a.test\r\n\r\nNEXT"});
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(upstream.all(), "PUT /x HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_EQ(got.result->body_storage, std::nullopt);
  EXPECT_EQ(got.rest, "NEXT");
}

// The route-3 breakpoint reads the body and shows the prepared request; the
// held body of a lower-case Content-Length goes out with one length line.
TEST_F(RequestForwardTest, LowerCaseContentLengthHeldForBreakpoint) {
  state.outcome.breakpoints = {request_breakpoint()};
  BreakpointPatch patch;
  patch.body = "abc";
  decisions = {{BreakpointDecisionAction::ContinueWithPatch, patch}};
  auto got = forward({"POST http://example.test/p HTTP/1.1\r\nHost: example.test\r\ncontent-length: 5\r\n\r\nhel", "lo"});
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(upstream.all(), "POST /p HTTP/1.1\r\nHost: example.test\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(got.result->body_storage, "memory");
  EXPECT_EQ(got.result->body_size, 3u);
}

// A breakpoint step sees the request as the client sent it; the breakpoints
// of the merged route see it prepared for the destination.
TEST_F(RequestForwardTest, BreakpointSeesTargetByRoute) {
  for (const bool step : {true, false}) {
    SCOPED_TRACE(step ? "step" : "route breakpoints");
    state.outcome.request_actions.clear();
    state.outcome.breakpoints.clear();
    if (step) {
      state.outcome.request_actions = {Step::Breakpoint{request_breakpoint()}};
    } else {
      state.outcome.breakpoints = {request_breakpoint()};
    }
    decisions = {{BreakpointDecisionAction::Continue, std::nullopt}};
    hits.clear();
    auto got = forward({"GET http://example.test/p HTTP/1.1\r\nHost: example.test\r\nProxy-Connection: close\r\n\r\n"});
    ASSERT_TRUE(got.result) << got.result.error();
    ASSERT_EQ(hits.size(), 1u);
    ASSERT_TRUE(hits[0].request);
    EXPECT_EQ(hits[0].request->url, step ? "http://example.test/p" : "/p");
    bool proxy_header = false;
    for (const auto& h : hits[0].request->headers) proxy_header = proxy_header || h.name == "Proxy-Connection";
    EXPECT_EQ(proxy_header, step);
    EXPECT_EQ(got.result->request.target, "/p");
  }
}

TEST_F(RequestForwardTest, AbortAtBreakpointWritesNothing) {
  state.outcome.request_actions = {Step::Breakpoint{request_breakpoint()}};
  decisions = {{BreakpointDecisionAction::Abort, std::nullopt}};
  auto got = forward({post_head("Content-Length: 2"), "hi"});
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().kind(), ProxyError::Kind::RuleActionFailed);
  EXPECT_TRUE(upstream.writes.empty());
}

// The caller ran the steps already: none runs again, the copy is only prepared.
TEST_F(RequestForwardTest, RequestStageDoneOnlyNormalises) {
  state.request_stage_done = true;
  auto breakpoint = request_breakpoint();
  breakpoint.timeout_sec = 1;  // a wrong hold costs a second, not the test
  state.outcome.request_actions = {Step::Modify{{set_header_op("X-Added", "1"), replace_body("x")}},
                                   Step::Delay{rules::DelayMsConfig{rules::delay_ms::Fixed{{500}}}},
                                   Step::Breakpoint{breakpoint}};
  auto events = manager->subscribe();
  auto got = forward({post_head("Content-Length: 2"), "hi"});
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_FALSE(events.try_recv().has_value());
  EXPECT_EQ(logs.count_containing(kStreamingWarn), 1u);
  EXPECT_EQ(upstream.all(), "POST /up?q=1 HTTP/1.1\r\nHost: example.test\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(clock.now(), FakeClock::kStart);
}

TEST_F(RequestForwardTest, DelayHoldsTheHeadBack) {
  state.outcome.request_actions = {Step::Delay{rules::DelayMsConfig{rules::delay_ms::Fixed{{500}}}}};
  auto got = forward({"GET /d HTTP/1.1\r\nHost: a.test\r\n\r\n"});
  ASSERT_TRUE(got.result) << got.result.error();
  ASSERT_FALSE(upstream.writes.empty());
  EXPECT_EQ(upstream.writes.front().at, FakeClock::kStart + 500ms);
}

// One bucket paces the head line by line and then the body: the head's bytes
// count against the body's allowance.
TEST_F(RequestForwardTest, OneLimiterPacesHeadAndBody) {
  rules::ThrottleConfig limit;
  limit.request_kbps = 8;        // 1000 bytes a second
  limit.request_burst_kbps = 8;  // a bucket of 1000 bytes
  state.outcome.throttle = limit;
  std::vector<std::string> pieces{post_head("Content-Length: 3000")};
  for (int i = 0; i < 6; ++i) pieces.emplace_back(500, 'b');
  auto got = forward(pieces);
  ASSERT_TRUE(got.result) << got.result.error();
  const std::string sent_head = "POST /up?q=1 HTTP/1.1\r\nHost: example.test\r\nContent-Length: 3000\r\n\r\n";
  ASSERT_GE(upstream.writes.size(), 4u);
  EXPECT_EQ(upstream.writes[0].bytes, "POST /up?q=1 HTTP/1.1\r\n");
  EXPECT_EQ(upstream.writes[3].bytes, "\r\n");
  EXPECT_EQ(upstream.all(), sent_head + std::string(3000, 'b'));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(upstream.writes.back().at - FakeClock::kStart);
  // Every byte past the first 1000 waits a millisecond.
  EXPECT_NEAR(static_cast<double>(elapsed.count()), static_cast<double>(sent_head.size() + 3000 - 1000), 3.0);
  EXPECT_TRUE(logs.contains("请求限速配置 stream Some("));
}

TEST_F(RequestForwardTest, UnusableCaptureFolderOnlyCostsTheCapture) {
  // A folder that cannot exist: its parent is a file.
  std::ofstream(folders.root / "file") << "x";
  body_dir = folders.root / "file" / "body_cache";
  // Only a body too big to stay in memory needs the folder.
  const std::string big(core::kInlineBodyLimit + 1, 'h');
  auto got = forward({post_head("Content-Length: " + std::to_string(big.size())), big});
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_TRUE(logs.contains(kCaptureWarn)) << logs.joined();
  EXPECT_TRUE(upstream.all().ends_with("\r\n\r\n" + big));
  EXPECT_EQ(got.result->body_storage, std::nullopt);
  EXPECT_FALSE(got.result->captured_body);
  EXPECT_EQ(got.result->body_size, big.size());
}

TEST_F(RequestForwardTest, ClientClosingMidBodyLeavesNoCaptureFile) {
  // No session names the body of an aborted upload, so its file goes with it.
  auto got = forward({post_head("Content-Length: 10"), "part"});
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().kind(), ProxyError::Kind::ConnectionFailed);
  EXPECT_EQ(got.result.error().text(), "Connection closed before body complete");
  EXPECT_TRUE(capture_files().empty());
}

TEST_F(RequestForwardTest, DestinationFailuresNameTheirStep) {
  rules::ThrottleConfig paced;
  paced.request_kbps = 80000;
  struct Case {
    std::string name;
    bool limited;
    std::size_t fail_at;
    bool fail_flush;
    bool held_body;
    std::string message;
  };
  const Case cases[] = {
      {"unpaced head", false, 0, false, false, "Failed to write request line: broken pipe"},
      {"paced request line", true, 0, false, false, "Failed to write request line: broken pipe"},
      {"paced header line", true, 1, false, false, "Failed to write header: broken pipe"},
      {"paced end of head", true, 3, false, false, "Failed to write header terminator: broken pipe"},
      {"streamed body", false, 1, false, false, "Failed to write body data: broken pipe"},
      {"held body", false, 1, false, true, "Failed to write patched request body: broken pipe"},
      {"flush", false, 100, true, false, "Failed to flush request: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.writes.clear();
    upstream.fail_at = c.fail_at;
    upstream.fail_flush = c.fail_flush;
    state.outcome.throttle = c.limited ? std::optional(paced) : std::nullopt;
    state.outcome.breakpoints.clear();
    if (c.held_body) {
      state.outcome.breakpoints = {request_breakpoint()};
      decisions = {{BreakpointDecisionAction::Continue, std::nullopt}};
    }
    auto got = forward({post_head("Content-Length: 5"), "hello"});
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().kind(), ProxyError::Kind::ConnectionFailed);
    EXPECT_EQ(got.result.error().text(), c.message);
    // Only a head that never reached the destination may be sent again.
    EXPECT_EQ(got.result.error().is_write_failure(), c.message.find("body") == std::string::npos &&
                                                         c.message.find("flush") == std::string::npos);
  }
}

// A broken chunked upload is the client's fault, streamed or held for a
// breakpoint: it is a request error, whatever reader found it.
TEST_F(RequestForwardTest, ABrokenUploadIsTheClientsError) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "streamed");
    upstream.writes.clear();
    state.outcome.breakpoints.clear();
    // The body is read for the breakpoint, which never holds: the read fails first.
    if (held) state.outcome.breakpoints = {request_breakpoint()};
    auto got = forward({post_head("Transfer-Encoding: chunked"), "zz\r\n"});
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error(), ProxyError::invalid_http_request("Invalid chunk size 'zz': invalid digit found in string"));
  }
}

// Checks that end the request before anything reaches the destination.
TEST_F(RequestForwardTest, RefusalsBeforeTheHead) {
  struct Case {
    std::string name;
    std::uint64_t body_limit;
    std::vector<ReqOp> ops;
    ProxyError::Kind kind;
  };
  const Case cases[] = {
      {"body past the limit for a breakpoint", 8, {}, ProxyError::Kind::BodyTooLarge},
      {"a rule's invalid length", kMaxBodySize, {set_header_op("Content-Length", "abc")},
       ProxyError::Kind::InvalidHttpRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.writes.clear();
    state.body_size_limit = c.body_limit;
    state.outcome.request_actions.clear();
    if (!c.ops.empty()) state.outcome.request_actions = {Step::Modify{c.ops}};
    state.outcome.breakpoints.clear();
    if (c.kind == ProxyError::Kind::BodyTooLarge) state.outcome.breakpoints = {request_breakpoint()};
    auto got = forward({post_head("Content-Length: 20"), std::string(20, 'z')});
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().kind(), c.kind) << got.result.error();
    EXPECT_TRUE(upstream.writes.empty());
  }
}

// Real in-memory connections with small buffers on both sides: a large
// chunked upload streams through in pieces, its first bytes captured.
TEST_F(RequestForwardTest, LargeChunkedUploadThroughDuplexStreams) {
  state.body_capture.request_body_threshold_bytes = 1000;
  std::vector<std::string> chunks;
  std::uint64_t count = 0;
  for (int i = 0; i < 30; ++i) {
    chunks.emplace_back(7001 + i, static_cast<char>('a' + i % 26));
    count += chunks.back().size();
  }
  const std::string wire = chunked(chunks);
  DuplexPeer client(runtime.io_context(), 4096);
  auto [to_destination, destination] = utils::make_duplex(runtime.executor(), 3000);
  client.send(runtime.io_context(), {post_head("Transfer-Encoding: chunked"), wire, "NEXT"});
  auto received = asio::co_spawn(runtime.executor(), test::read_to_end(*destination), asio::use_future);
  auto task = [](utils::EngineStream& from, utils::EngineStream& to, const ExchangeRuleState& s, fs::path dir,
                 net::ThrottleClock& c) -> asio::awaitable<Forwarded> {
    auto got = co_await run_forward(from, to, s, std::move(dir), c);
    (void)co_await to.shutdown_write();
    co_return got;
  };
  auto got = utils::block_on(runtime, task(*client.reader, *to_destination, state, body_dir, clock));
  ASSERT_TRUE(got.result) << got.result.error();
  auto sent = received.get();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "POST /up?q=1 HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding: chunked\r\n\r\n" + wire);
  EXPECT_EQ(got.result->body_size, count);
  EXPECT_TRUE(got.result->body_truncated);
  EXPECT_EQ(got.rest, "NEXT");
  // The first bytes are few enough to stay in memory: no file.
  EXPECT_TRUE(capture_files().empty());
  ASSERT_TRUE(got.result->captured_body);
  EXPECT_EQ(std::string(got.result->captured_body->begin(), got.result->captured_body->end()), wire.substr(0, 1000));
}

// A rule that removes the framing fields sends no body; the client's body is
// still read off its connection so it cannot pass for the next request.
TEST_F(RequestForwardTest, RemovedFramingDropsTheClientBody) {
  state.outcome.request_actions = {Step::Modify{{ReqOp::RemoveRequestHeaders{{"Content-Length"}}}}};
  auto got = forward({post_head("Content-Length: 5"), "GET /", "NEXT"});
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(upstream.all(), "POST /up?q=1 HTTP/1.1\r\nHost: example.test\r\n\r\n");
  EXPECT_EQ(got.result->body_storage, std::nullopt);
  EXPECT_EQ(got.rest, "NEXT");
}

// A body the engine already read is sent from memory and the client
// connection is not read again: what follows the body is the next request.
TEST_F(RequestForwardTest, BodyReadByTheCallerIsNotReadTwice) {
  state.request_stage_done = true;
  auto got = forward({post_head("Transfer-Encoding: chunked"), "5\r\nhello\r\n0\r\n\r\n", "GET /next HTTP/1.1\r\n"},
                     std::nullopt, true);
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(got.result->body_storage, "memory");
  EXPECT_EQ(got.result->body_size, 5u);
  EXPECT_TRUE(upstream.all().ends_with("Content-Length: 5\r\n\r\nhello")) << upstream.all();
  EXPECT_EQ(got.rest, "GET /next HTTP/1.1\r\n");
}

}  // namespace
}  // namespace vantrel::protocols::http1
