// The response relay: interim and bodiless heads, bodies streamed by the head
// as written (to the close included), the capture file and its truncation,
// the response stage's routes that hold the body in memory, and failures that
// report nothing.
#include "protocols/engines/http1/response_relay.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "core/breakpoint/manager.hpp"
#include "core/recorder/hook_records.hpp"
#include "support/breakpoint_answerer.hpp"
#include "support/log_capture.hpp"
#include "support/program_files.hpp"
#include "support/recording_hooks.hpp"
#include "support/scripted_peer.hpp"
#include "support/stream_reading.hpp"
#include "support/throttle_doubles.hpp"
#include "utils/runtime.hpp"

namespace vantrel::protocols::http1 {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using core::breakpoint::BreakpointDecisionAction;
using core::breakpoint::BreakpointHitEvent;
using utils::ProxyError;
namespace fs = std::filesystem;

// The client's end: keeps what reaches it, or fails every write once
// `fail_after` bytes went through.
class ClientSink final : public utils::EngineStream {
 public:
  explicit ClientSink(executor_type ex) : ex_(std::move(ex)) {}
  void close() noexcept override {}
  executor_type get_executor() override { return ex_; }

  std::string bytes;
  std::optional<std::size_t> fail_after;
  std::size_t flushes = 0;

 protected:
  utils::Awaitable<utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t>) override { co_return 0; }
  utils::Awaitable<utils::Result<void>> do_write_all(std::span<const std::uint8_t> data) override {
    if (fail_after && bytes.size() + data.size() > *fail_after) {
      co_return utils::fail(ProxyError::io("Broken pipe (os error 32)"));
    }
    bytes.append(data.begin(), data.end());
    co_return utils::Result<void>{};
  }
  // One write for the whole gather, as a socket's writev.
  utils::Awaitable<utils::Result<void>> do_write_all_gather(
      std::span<const boost::asio::const_buffer> pieces) override {
    std::vector<std::uint8_t> whole;
    for (const auto& piece : pieces) {
      const auto* at = static_cast<const std::uint8_t*>(piece.data());
      whole.insert(whole.end(), at, at + piece.size());
    }
    co_return co_await do_write_all(whole);
  }
  utils::Awaitable<utils::Result<void>> do_flush() override {
    ++flushes;
    co_return utils::Result<void>{};
  }
  utils::Awaitable<utils::Result<void>> do_shutdown_write() override { co_return utils::Result<void>{}; }

 private:
  executor_type ex_;
};

std::string chunked(const std::vector<std::string>& chunks) {
  std::string wire;
  for (const auto& c : chunks) wire += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  return wire + "0\r\n\r\n";
}

std::string body_text(const std::optional<Body>& body) { return body ? std::string(body->begin(), body->end()) : "<none>"; }

const std::string* header(const Http1Response& r, std::string_view name) { return find_header(r, name); }

rules::BreakpointSpec response_breakpoint() {
  rules::BreakpointSpec spec;
  spec.rule_id = "bp-rule";
  spec.timeout_sec = 5;
  spec.mode = rules::BreakpointMode::Response;
  return spec;
}

struct Relayed {
  utils::Result<RelayedResponse> result;
  std::string client;  // every byte the client got
  std::string rest;    // what follows on the destination: the buffer's rest, then its unread bytes
  std::size_t flushes = 0;
};

class ResponseRelayTest : public ::testing::Test {
 protected:
  ResponseRelayTest() {
    state.rate_limit_presets = rules::RateLimitStoreConfig{};
    (void)core::breakpoint::set_global_breakpoint_manager(manager);
  }

  // Starts the relay; `finish` collects it.
  struct Started {
    std::unique_ptr<ScriptedStream> upstream;
    std::unique_ptr<ClientSink> client;
    std::unique_ptr<ReadBuffer> buffer;
    std::future<utils::Result<RelayedResponse>> future;
  };
  Started start(std::vector<std::string> upstream, std::string method = "GET",
                std::optional<ProxyError> end = std::nullopt, std::optional<std::size_t> client_fails_after = {}) {
    Started s;
    s.upstream = std::make_unique<ScriptedStream>(runtime.io_context(), std::move(upstream), std::move(end));
    s.client = std::make_unique<ClientSink>(runtime.executor());
    s.client->fail_after = client_fails_after;
    s.buffer = std::make_unique<ReadBuffer>();
    auto task = [](ClientSink& client, ScriptedStream& up, ReadBuffer& buffer, std::string verb,
                   const ExchangeRuleState& st, fs::path dir,
                   RecordingHooks& h, FakeClock& time) -> boost::asio::awaitable<utils::Result<RelayedResponse>> {
      auto relayed = co_await relay_upstream_response(std::chrono::steady_clock::now(), client, up, buffer, verb, st,
                                                      dir, h, "sess-1", time);
      co_return relayed;
    };
    s.future = boost::asio::co_spawn(runtime.executor(),
                                     task(*s.client, *s.upstream, *s.buffer, std::move(method), state, body_dir, *hooks, clock),
                                     boost::asio::use_future);
    return s;
  }

  Relayed finish(Started& s) {
    if (s.future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("relay did not end in time");
    Relayed run{s.future.get(), s.client->bytes, std::string(s.buffer->view()), s.client->flushes};
    auto unread = utils::block_on(runtime, test::read_to_end(*s.upstream));
    if (unread) run.rest += *unread;
    return run;
  }

  Relayed relay(std::vector<std::string> upstream, std::string method = "GET",
            std::optional<ProxyError> end = std::nullopt, std::optional<std::size_t> client_fails_after = {}) {
    auto s = start(std::move(upstream), std::move(method), std::move(end), client_fails_after);
    return finish(s);
  }

  std::optional<core::ResponseInfo> reported() const {
    auto call = hooks->find(HookOp::ResponseReceived);
    if (!call) return std::nullopt;
    EXPECT_EQ(call->id, "sess-1");
    return call->response;
  }

  std::vector<fs::path> body_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(body_dir, ec)) out.push_back(e.path());
    return out;
  }

  // The breakpoint holds answered, kept past the runtime that answers them.
  std::vector<BreakpointHitEvent> holds;
  utils::Runtime runtime{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<core::breakpoint::BreakpointManager> manager =
      std::make_shared<core::breakpoint::BreakpointManager>(5);
  ProgramFolders folders{"response-relay"};
  fs::path body_dir = folders.root / "bodies";
  ExchangeRuleState state;
  FakeClock clock;
  std::unique_ptr<RecordingHooks> hooks = std::make_unique<RecordingHooks>();
};

TEST_F(ResponseRelayTest, BodilessResponsesReadNothingMoreAndAreReported) {
  struct Case {
    std::string name;
    std::string method;
    std::string head;
    std::string after;  // left on the destination
    std::optional<std::uint64_t> content_length;
  };
  const Case cases[] = {
      {"204 without framing", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "NEXT", std::nullopt},
      {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n", "NEXT", 1234},
      {"304 chunked", "GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "NEXT", std::nullopt},
      {"answer to HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "NEXT", 5},
      {"101 is final", "GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "\x81\x02hi",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = std::make_unique<RecordingHooks>();
    auto run = relay({c.head + c.after}, c.method);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.client, c.head);
    EXPECT_EQ(run.rest, c.after);
    EXPECT_GE(run.flushes, 1u);
    EXPECT_EQ(run.result->body_bytes, 0u);
    EXPECT_EQ(run.result->total_ms, run.result->ttfb_ms);
    EXPECT_FALSE(run.result->body_file);
    auto info = reported();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body_size, 0u);
    EXPECT_EQ(info->content_length, c.content_length);
    EXPECT_FALSE(info->body_storage);
    EXPECT_FALSE(info->body_truncated);
    EXPECT_EQ(info->is_streaming, true);
    EXPECT_EQ(hooks->count(), 1u);
  }
  EXPECT_TRUE(body_files().empty());
}

TEST_F(ResponseRelayTest, InterimHeadsReachTheClientBeforeTheFinalResponse) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
  const std::string final_head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  // The final head arrives in a later read than the interim ones.
  auto run = relay({interim, final_head + "hi"});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.client, interim + final_head + "hi");
  EXPECT_EQ(run.result->response.status_code, 200);
  EXPECT_EQ(run.result->body_bytes, 2u);
  EXPECT_GE(run.flushes, 3u);
  ASSERT_EQ(hooks->count(HookOp::ResponseReceived), 1u);
  EXPECT_EQ(reported()->status_code, 200);
}

TEST_F(ResponseRelayTest, UnframedBodiesRunToTheCloseAndCloseTheClient) {
  struct Case {
    std::string name;
    std::string head;
    std::string written;  // the head as the client got it
  };
  const Case cases[] = {
      {"keep-alive without framing", "HTTP/1.1 200 OK\r\nServer: s\r\n\r\n",
       "HTTP/1.1 200 OK\r\nServer: s\r\nConnection: close\r\n\r\n"},
      {"asks to stay open", "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n"},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
  };
  const std::string body(20000, 'u');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = relay({c.head + body.substr(0, 100), body.substr(100)});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.client, c.written + body);
    EXPECT_EQ(run.result->body_bytes, body.size());
    EXPECT_FALSE(response_keep_alive(run.result->response));
    EXPECT_EQ(run.rest, "");
  }
}

TEST_F(ResponseRelayTest, CaptureFollowsTheThreshold) {
  const std::string body(25, 'q');
  const std::string wire = chunked({std::string(12, 'a'), std::string(12, 'b')});
  struct Case {
    std::string name;
    std::string response;
    bool full;
    std::optional<std::string> captured;  // the capture's bytes; none: nothing kept
    bool in_file;                         // kept in a file rather than in memory
    bool truncated;
    std::uint64_t body_bytes;  // the message body's length
    // What the report shows of a capture in memory, when not the capture
    // itself: a chunked message's body without its framing.
    std::optional<std::string> reported = std::nullopt;
  };
  const std::string big(core::kInlineBodyLimit + 1, 'g');
  const Case cases[] = {
      {"length equal to the threshold", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body.substr(0, 10), false,
       body.substr(0, 10), false, false, 10},
      {"length over the threshold", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + body.substr(0, 11), false,
       std::nullopt, false, true, 11},
      {"chunked over the threshold", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + wire, false,
       wire.substr(0, 10), false, true, 24, std::string(7, 'a')},
      {"until the close over the threshold", "HTTP/1.0 200 OK\r\n\r\n" + body, false, body.substr(0, 10), false, true,
       25},
      {"full capture", "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n" + body, true, body, false, false, 25},
      {"full capture chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + wire, true, wire, false,
       false, 24, std::string(12, 'a') + std::string(12, 'b')},
      {"full capture past the inline limit",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, true, big, true, false,
       big.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(body_dir);
    hooks = std::make_unique<RecordingHooks>();
    state.body_capture.response_body_threshold_bytes = 10;
    state.body_capture.capture_full_body_enabled = c.full;
    // Split, so pieces cross the threshold in the middle.
    auto run = relay({c.response.substr(0, c.response.size() - 13), c.response.substr(c.response.size() - 13)});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->body_bytes, c.body_bytes);
    auto info = reported();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body_truncated, c.truncated);
    EXPECT_EQ(info->body_size, c.body_bytes);
    const auto files = body_files();
    if (!c.captured || !c.in_file) {
      EXPECT_TRUE(files.empty());
      EXPECT_FALSE(run.result->body_file);
    }
    if (!c.captured) {
      EXPECT_FALSE(run.result->captured_body);
      EXPECT_FALSE(info->body_storage);
      EXPECT_FALSE(info->body);
      continue;
    }
    if (!c.in_file) {
      // Kept as the bytes crossed the wire, reported as a message body held in memory.
      ASSERT_TRUE(run.result->captured_body);
      EXPECT_EQ(std::string(run.result->captured_body->begin(), run.result->captured_body->end()), *c.captured);
      EXPECT_EQ(info->body_storage, "memory");
      ASSERT_TRUE(info->body);
      EXPECT_EQ(std::string(info->body->begin(), info->body->end()), c.reported.value_or(*c.captured));
      continue;
    }
    EXPECT_FALSE(run.result->captured_body);
    EXPECT_FALSE(info->body);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_TRUE(run.result->body_file);
    EXPECT_EQ(files[0].filename(), *run.result->body_file);
    EXPECT_TRUE(run.result->body_file->ends_with(".body"));
    EXPECT_EQ(info->body_storage, run.result->body_file);
    EXPECT_TRUE(read_file(files[0]) == *c.captured);
  }
}

// A capture the disk cannot take whole (here a file size limit stands in for
// a full disk) still relays the response, and leaves no file behind that no
// session would name or that would show part of the body as all of it.
TEST_F(ResponseRelayTest, ACaptureTheDiskCannotTakeLeavesNoFile) {
  struct Limit {
    Limit() {
      old_handler = ::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit low = old;
      low.rlim_cur = 100'000;
      ::setrlimit(RLIMIT_FSIZE, &low);
    }
    ~Limit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, old_handler);
    }
    rlimit old{};
    sighandler_t old_handler;
  };
  state.body_capture.capture_full_body_enabled = true;
  const std::string big(400'000, 'f');
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
  std::optional<Relayed> relayed;
  {
    Limit limit;
    relayed.emplace(relay({response}));
  }
  Relayed& run = *relayed;
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(run.client == response);
  EXPECT_FALSE(run.result->body_file);
  auto info = reported();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->body_storage);
  EXPECT_EQ(info->body_size, big.size());
  // The file goes with its last holder, a job on the blocking pool.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!body_files().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(body_files().empty()) << body_files().size();
}

TEST_F(ResponseRelayTest, UnusableCaptureFolderWarnsAndStillRelays) {
  LogCapture logs;
  // A folder that cannot be made, whoever runs the test: its parent is a file.
  std::ofstream(folders.root / "plain-file") << "x";
  body_dir = folders.root / "plain-file" / "bodies";
  // Only a body too big to stay in memory needs the folder.
  const std::string big(core::kInlineBodyLimit + 1, 'h');
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
  auto run = relay({response});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(run.client == response);
  EXPECT_FALSE(run.result->body_file);
  EXPECT_FALSE(run.result->captured_body);
  auto info = reported();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->body_storage);
  EXPECT_EQ(info->body_size, big.size());
  EXPECT_TRUE(logs.contains("Failed to create body cache file: ")) << logs.joined();
}

TEST_F(ResponseRelayTest, HeaderRulesThatSetTheLengthFrameTheRelayedBody) {
  state.extra_response_headers = utils::HeaderMap{};
  state.extra_response_headers->emplace_back("Content-Length", "3");
  auto run = relay({"HTTP/1.1 200 OK\r\n\r\nabcdefgh"});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.client, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(run.rest, "defgh");
  EXPECT_EQ(run.result->body_bytes, 3u);
  EXPECT_TRUE(response_keep_alive(run.result->response));
}

TEST_F(ResponseRelayTest, ResponseBreakpointHoldsTheBodyInMemory) {
  state.outcome.breakpoints = {response_breakpoint()};
  struct Case {
    std::string name;
    BreakpointDecisionAction action;
    std::string client;
    std::string body;
  };
  const Case cases[] = {
      {"continue", BreakpointDecisionAction::Continue, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nabcdefg", "abcdefg"},
      {"abort", BreakpointDecisionAction::Abort, "", "aborted by breakpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = std::make_unique<RecordingHooks>();
    holds.clear();
    answer_breakpoint_holds(runtime.executor(), manager, {{c.action, std::nullopt}}, &holds);
    auto started = start({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked({"abc", "defg"}) + "NEXT"});
    auto run = finish(started);
    ASSERT_EQ(holds.size(), 1u) << "no breakpoint hold answered";
    ASSERT_TRUE(run.result) << run.result.error();
    const Http1Response& sent = run.result->response;
    EXPECT_EQ(body_text(sent.body), c.body);
    EXPECT_EQ(header(sent, "Transfer-Encoding"), nullptr);
    ASSERT_NE(header(sent, "Content-Length"), nullptr);
    EXPECT_EQ(*header(sent, "Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(run.client.ends_with("\r\n\r\n" + c.body));
    if (!c.client.empty()) {
      EXPECT_EQ(run.client, c.client);
    }
    if (c.action == BreakpointDecisionAction::Abort) {
      EXPECT_TRUE(run.client.starts_with("HTTP/1.1 499 Breakpoint Aborted\r\n"));
      EXPECT_NE(run.client.find("Content-Length: 21\r\n"), std::string::npos);
    }
    EXPECT_EQ(run.rest, "NEXT");
    EXPECT_EQ(run.result->body_bytes, c.body.size());
    EXPECT_FALSE(run.result->body_file);
    auto info = reported();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body_storage, "memory");
    EXPECT_EQ(info->is_streaming, false);
    EXPECT_EQ(info->body_size, c.body.size());
    EXPECT_EQ(info->content_length, c.body.size());
    EXPECT_EQ(info->body, Body(c.body.begin(), c.body.end()));
  }
  EXPECT_TRUE(body_files().empty());
}

TEST_F(ResponseRelayTest, RoutesHoldTheBodyOnlyWhenTheirStepsNeedIt) {
  rules::ModifyResponseOperationConfig::SetResponseHeaders set_header;
  set_header.entries = {{"X-Rule", "1"}};
  const rules::response_stage::Modify modify{{set_header}};
  // A body operation that finds nothing: the body is held and passes as it came.
  rules::ModifyResponseOperationConfig::TextReplaceResponseBody no_match;
  no_match.find = "absent";
  no_match.replace = "x";
  const rules::response_stage::Modify modify_body{{set_header, no_match}};
  rules::DelayMsConfig no_delay = rules::DelayMsConfig::Fixed{{0}};
  struct Case {
    std::string name;
    std::function<void(ExchangeRuleState&)> configure;
    bool held;
    bool tagged = true;  // the rule's header reaches the client
  };
  const Case cases[] = {
      {"filter-guarded rule on the head",
       [&](ExchangeRuleState& st) {
         st.outcome.deferred_response_rules = {rules::DeferredResponseRule{.rule_id = "r1", .actions = {modify}}};
       },
       false},
      {"filter-guarded rule whose filter reads the body",
       [&](ExchangeRuleState& st) {
         rules::ResponseFilterConfig on_body;
         on_body.conditions = {rules::ResponseConditionConfig::Body{rules::ResponseFilterComparisonConfig::Contains, "ell"}};
         st.outcome.deferred_response_rules = {
             rules::DeferredResponseRule{.rule_id = "r1", .actions = {modify}, .rule_description = "", .response_filter = on_body}};
       },
       true},
      // A rule that changes only the head leaves the body to stream.
      {"modify action on the head", [&](ExchangeRuleState& st) { st.outcome.response_actions = {modify}; }, false},
      {"modify action on the body", [&](ExchangeRuleState& st) { st.outcome.response_actions = {modify_body}; },
       true},
      {"delay action alone",
       [&](ExchangeRuleState& st) { st.outcome.response_actions = {rules::response_stage::Delay{no_delay}}; }, false,
       false},
      {"extra response header",
       [&](ExchangeRuleState& st) {
         st.extra_response_headers = utils::HeaderMap{};
         st.extra_response_headers->emplace_back("X-Rule", "1");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = std::make_unique<RecordingHooks>();
    state = ExchangeRuleState{};
    state.rate_limit_presets = rules::RateLimitStoreConfig{};
    c.configure(state);
    auto run = relay({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"hello"}) + "NEXT"});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.rest, "NEXT");
    auto info = reported();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->is_streaming, !c.held);
    if (c.held) {
      EXPECT_EQ(body_text(run.result->response.body), "hello");
      EXPECT_TRUE(run.client.ends_with("Content-Length: 5\r\n\r\nhello")) << run.client;
      EXPECT_EQ(info->body_storage, "memory");
    } else {
      EXPECT_FALSE(run.result->response.body);
      EXPECT_TRUE(run.client.ends_with("\r\n\r\n" + chunked({"hello"}))) << run.client;
    }
    EXPECT_EQ(run.client.find("X-Rule: 1\r\n") != std::string::npos, c.tagged) << run.client;
  }
}

TEST_F(ResponseRelayTest, LocalAnswerActionIsSentFromMemoryAndTheDestinationBodyDrained) {
  std::ofstream(folders.root / "local.txt") << "local!";
  rules::response_stage::MapLocal answer;
  answer.file_path = (folders.root / "local.txt").string();
  answer.content_type = "text/plain";
  answer.status_code = 201;
  state.outcome.response_actions = {answer};
  struct Case {
    std::string name;
    std::string destination;
    std::string after;  // left on the destination
  };
  const Case cases[] = {
      {"length body drained", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", "NEXT"},
      {"chunked body drained", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"hello"}) + "NEXT",
       "NEXT"},
      {"body to the close left unread", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = relay({c.destination});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_TRUE(run.client.starts_with("HTTP/1.1 201 Created\r\n")) << run.client;
    EXPECT_NE(run.client.find("Content-Length: 6\r\n"), std::string::npos) << run.client;
    EXPECT_TRUE(run.client.ends_with("\r\n\r\nlocal!")) << run.client;
    EXPECT_EQ(run.rest, c.after);
    EXPECT_EQ(run.result->body_bytes, 6u);
  }
}

TEST_F(ResponseRelayTest, AnswerFromMemoryToHeadKeepsItsBodyOffTheWire) {
  std::ofstream(folders.root / "local.txt") << "local!";
  rules::response_stage::MapLocal answer;
  answer.file_path = (folders.root / "local.txt").string();
  answer.status_code = 200;
  state.outcome.response_actions = {answer};
  auto run = relay({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nNEXT"}, "HEAD");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_NE(run.client.find("Content-Length: 6\r\n"), std::string::npos) << run.client;
  EXPECT_TRUE(run.client.ends_with("\r\n\r\n")) << run.client;
  EXPECT_EQ(run.rest, "NEXT");
  EXPECT_EQ(run.result->body_bytes, 0u);
}

TEST_F(ResponseRelayTest, OneLimiterPacesHeadAndStreamedBody) {
  LogCapture logs("info");
  // 8 kbps: 1000 bytes a second; a burst of 16 kbps makes the bucket 2000 bytes.
  rules::ThrottleConfig limit;
  limit.response_kbps = 8;
  limit.response_burst_kbps = 16;
  state.outcome.throttle = limit;
  const std::string head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1900, 'p') + "\r\nContent-Length: 2000\r\n\r\n";
  const auto before = clock.now();
  auto run = relay({head + std::string(2000, 'b')});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.client.size(), head.size() + 2000);
  // The head empties the bucket the body then waits on.
  const auto waited = clock.now() - before;
  const auto expected = std::chrono::milliseconds(head.size() + 2000 - 2000);
  EXPECT_GE(waited, expected - 10ms);
  EXPECT_LE(waited, expected + 100ms);
  EXPECT_TRUE(logs.contains("响应限速配置 stream Some(ThrottleConfig { request_kbps: None, request_burst_kbps: None, "
                            "response_kbps: Some(8), response_burst_kbps: Some(16) })"))
      << logs.joined();
}

TEST_F(ResponseRelayTest, FailuresReportNothing) {
  const std::string big(20000, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> upstream;
    std::optional<std::size_t> client_fails_after;
    bool breakpoint;
    std::optional<std::string> header_length;  // a rule sets Content-Length to this
    std::function<bool(const ProxyError&)> expected;
    std::string client;  // what reached the client
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n";
  const Case cases[] = {
      {"closed before the head", {"HTTP/1.1 200 OK\r\n"}, std::nullopt, false, std::nullopt,
       [](const ProxyError& e) { return e == ProxyError::invalid_http_response("Connection closed before headers complete"); },
       ""},
      {"body past the limit for a breakpoint", {head + big}, std::nullopt, true, std::nullopt,
       [](const ProxyError& e) { return e.kind() == ProxyError::Kind::BodyTooLarge; }, ""},
      {"chunked body past the limit", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({big})},
       std::nullopt, true, std::nullopt,
       [](const ProxyError& e) { return e.kind() == ProxyError::Kind::BodyTooLarge; }, ""},
      {"rule sets an invalid length", {head + big}, std::nullopt, false, "12x",
       [](const ProxyError& e) { return e.kind() == ProxyError::Kind::InvalidHttpResponse; }, ""},
      // The body arrives after the head: the head goes out alone.
      {"client goes away mid-body", {head, big}, head.size() + 100, false, std::nullopt,
       [](const ProxyError& e) {
         return e == ProxyError::connection_failed("Failed to write body data: Broken pipe (os error 32)");
       },
       head},
      // The body came with the head: both go out in one write, which fails whole.
      {"client goes away during the head and first piece", {head + big}, head.size() + 100, false, std::nullopt,
       [](const ProxyError& e) {
         return e == ProxyError::connection_failed("Failed to write status line: Broken pipe (os error 32)");
       },
       ""},
      {"client goes away during the head", {head + big}, 5, false, std::nullopt,
       [](const ProxyError& e) {
         return e.kind() == ProxyError::Kind::ConnectionFailed && e.text().starts_with("Failed to write status line: ");
       },
       ""},
      {"destination closes mid-body", {head + big.substr(0, 600)}, std::nullopt, false, std::nullopt,
       [](const ProxyError& e) { return e == ProxyError::connection_failed("Connection closed before body complete"); },
       head + big.substr(0, 600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = ExchangeRuleState{};
    state.rate_limit_presets = rules::RateLimitStoreConfig{};
    state.body_size_limit = 1000;
    if (c.breakpoint) state.outcome.breakpoints = {response_breakpoint()};
    if (c.header_length) {
      state.extra_response_headers = utils::HeaderMap{};
      state.extra_response_headers->emplace_back("Content-Length", *c.header_length);
    }
    auto run = relay(c.upstream, "GET", std::nullopt, c.client_fails_after);
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(c.expected(run.result.error())) << run.result.error().debug_string();
    EXPECT_EQ(run.client, c.client);
    EXPECT_EQ(hooks->count(), 0u);
    // A capture file that nothing reports would never be cleaned up.
    EXPECT_TRUE(body_files().empty());
  }
  EXPECT_EQ(manager->pending_count(), 0u);
}

}  // namespace
}  // namespace vantrel::protocols::http1
