// The exchange driver over real loopback connections on both sides: a client
// that leaves while its exchange waits on the destination, every session
// completed whatever ends it, the rule stages' one answer, and what the
// user's decisions at breakpoints do to where the request goes.
#include "protocols/exchange/exchange.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/breakpoint/manager.hpp"
#include "protocols/engines/http1/engine.hpp"
#include "protocols/exchange/filters.hpp"
#include "rules/bypass.hpp"
#include "rules/forward_engine.hpp"
#include "support/async_test.hpp"
#include "support/breakpoint_answerer.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/origin_server.hpp"
#include "support/program_files.hpp"
#include "support/recording_hooks.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::exchange {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using core::breakpoint::BreakpointDecisionAction;
using core::breakpoint::BreakpointHitEvent;
using testing_support::HookOp;
using testing_support::RecordingHooks;
using utils::Awaitable;

std::shared_ptr<const std::filesystem::path> test_body_cache() {
  static const testing_support::ProgramFolders folders("exchange-test");
  static const auto dir = std::make_shared<const std::filesystem::path>(folders.root / "body_cache");
  return dir;
}

core::ProxyContext make_context(std::shared_ptr<RecordingHooks> hooks, std::vector<rules::ForwardRuleConfig> list = {}) {
  core::ProxyContext context;
  context.hooks.body_cache_dir = test_body_cache();
  context.connection.connection_id = "conn-7";
  context.connection.client_addr = core::SocketAddr{"127.0.0.1", 50000};
  context.routing.bypass_mode = rules::BypassState::make(rules::BypassMode::Disabled{});
  context.routing.downstream_mode = rules::BypassState::make();
  context.routing.local_destinations_allowed = true;
  if (!list.empty()) context.routing.forward_engine = std::make_shared<rules::ForwardEngine>(std::move(list));
  context.hooks.hooks = std::move(hooks);
  return context;
}

std::string get(std::uint16_t port, std::string_view path) {
  return fmt::format("GET http://127.0.0.1:{0}{1} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port, path);
}

// How a client leaves.
enum class Leaving : std::uint8_t { Close, Reset };

void leave(tcp::socket& client, Leaving how) {
  boost::system::error_code ignored;
  if (how == Leaving::Reset) client.set_option(asio::socket_base::linger(true, 0), ignored);
  client.close(ignored);
}

// Reads up to the end of a request head; false when the peer left first.
Awaitable<bool> read_head(tcp::socket& socket) {
  std::string in;
  char buf[1024];
  while (in.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    in.append(buf, n);
  }
  co_return true;
}

// A destination that reads a request head and never answers. Once it has the
// head (so the exchange waits for its answer), the client leaves.
class SilentOrigin {
 public:
  SilentOrigin(asio::io_context& io, tcp::socket& client, Leaving how)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, serve(acceptor_, client, how, held_), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static Awaitable<void> serve(tcp::acceptor& acceptor, tcp::socket& client, Leaving how,
                               std::shared_ptr<std::vector<tcp::socket>> held) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!co_await read_head(socket)) co_return;
    held->push_back(std::move(socket));
    leave(client, how);
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<std::vector<tcp::socket>> held_ = std::make_shared<std::vector<tcp::socket>>();
};

Awaitable<void> send(tcp::socket& client, std::string request) {
  co_await asio::async_write(client, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
}

rules::ForwardRuleConfig rule(std::string_view actions);

// Without a rule the response streams through; under a forward rule's own
// time limit (far away here) the response is read whole. The watch ends both.
TEST(ExchangeClientWatchTest, AClientLeavingWhileTheDestinationIsSilentEndsTheExchangeAtOnce) {
  struct Case {
    std::string name;
    Leaving how;
    bool under_rule_limit;
  };
  const Case cases[] = {{"closed", Leaving::Close, false},
                        {"reset", Leaving::Reset, false},
                        {"closed, under a rule's limit", Leaving::Close, true},
                        {"reset, under a rule's limit", Leaving::Reset, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testing_support::LogCapture logs;
    auto [client, served] = test::tcp_pair(io);
    SilentOrigin origin(io, client, c.how);
    auto hooks = std::make_shared<RecordingHooks>();
    std::vector<rules::ForwardRuleConfig> list;
    if (c.under_rule_limit) {
      list.push_back(rule(fmt::format(R"({{"type":"forward","subType":"service","target":"http://127.0.0.1:{}/never",)"
                                      R"("followRedirects":true,"timeoutMs":60000}})",
                                      origin.port())));
    }
    auto context = make_context(hooks, std::move(list));
    context.connection.stream = utils::make_tcp_stream(std::move(served));
    asio::co_spawn(io, send(client, get(origin.port(), "/never")), asio::detached);
    // Without the watch this waits for an answer that never comes.
    auto result = test::run_until_done(io, http1::Http1Engine::handle_connection(context), std::chrono::seconds(5));

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), 1u);
    std::vector<HookOp> expected{HookOp::SessionStarted, HookOp::UpstreamTiming, HookOp::ServerConnected,
                                 HookOp::RequestReceived, HookOp::SessionCompleted};
    if (c.under_rule_limit) expected.insert(expected.begin() + 1, HookOp::RulesMatched);
    EXPECT_EQ(hooks->ops(), expected);
    const auto done = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(done && done->completion);
    EXPECT_EQ(done->completion->status_code, 499);
    EXPECT_EQ(done->completion->error, true);
    EXPECT_EQ(done->completion->response_cancelled, true);
    EXPECT_EQ(logs.count_containing("[CANCEL] 客户端在响应阶段断开连接: "), 1u) << logs.joined();
  }
}

// A destination that starts its answer and then resets the connection, the
// client still there.
Awaitable<void> reset_mid_body(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (!co_await read_head(socket)) co_return;
  constexpr std::string_view kStart = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
  co_await asio::async_write(socket, asio::buffer(kStart), asio::as_tuple(asio::use_awaitable));
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  leave(socket, Leaving::Reset);
}

// Only the client's leaving is a cancel: a plain destination's own reset is
// the exchange's failure, as it always was.
TEST(ExchangeClientWatchTest, ADestinationResettingMidBodyIsAFailureNotACancel) {
  asio::io_context io;
  auto [client, served] = test::tcp_pair(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, reset_mid_body(acceptor), asio::detached);
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks);
  context.connection.stream = utils::make_tcp_stream(std::move(served));
  asio::co_spawn(io, send(client, get(acceptor.local_endpoint().port(), "/reset")), asio::detached);
  std::ignore = test::run_until_done(io, http1::Http1Engine::handle_connection(context), std::chrono::seconds(5));

  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->status_code, 599);
  EXPECT_NE(done->completion->error_msg.value_or("").find("Failed to read body"), std::string::npos);
  EXPECT_FALSE(done->completion->response_cancelled.value_or(false));
}

// A destination that takes no more connections: its accept queue is full
// and nothing accepts, so a connect to it waits (the kernel drops its SYNs).
class FullDestination {
 public:
  explicit FullDestination(asio::io_context& io) : acceptor_(io) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen(0);
    const tcp::endpoint at = acceptor_.local_endpoint();
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval limit{0, 200'000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (::connect(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
        ::close(fd);
        full_ = true;
        break;
      }
      fillers_.push_back(fd);
    }
  }
  ~FullDestination() {
    for (const int fd : fillers_) ::close(fd);
  }
  bool full() const { return full_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  tcp::acceptor acceptor_;
  std::vector<int> fillers_;
  bool full_ = false;
};

Awaitable<void> send_then_leave(tcp::socket& client, std::string request, std::chrono::milliseconds after) {
  co_await asio::async_write(client, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  asio::steady_timer wait(co_await asio::this_coro::executor, after);
  co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  leave(client, Leaving::Close);
}

// Gone before the connect starts, or while it waits: either way it ends at
// once instead of after the connect's own time limit.
TEST(ExchangeClientWatchTest, AClientLeavingWhileTheDestinationIsConnectedEndsTheExchangeAtOnce) {
  for (const auto after : {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
    SCOPED_TRACE(after.count());
    asio::io_context io;
    testing_support::LogCapture logs;
    FullDestination destination(io);
    ASSERT_TRUE(destination.full());
    auto [client, served] = test::tcp_pair(io);
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks);
    context.connection.stream = utils::make_tcp_stream(std::move(served));
    asio::co_spawn(io, send_then_leave(client, get(destination.port(), "/never"), after), asio::detached);
    auto result = test::run_until_done(io, http1::Http1Engine::handle_connection(context), std::chrono::seconds(5));

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), 1u);
    EXPECT_EQ(hooks->ops(), (std::vector<HookOp>{HookOp::SessionStarted, HookOp::SessionCompleted}));
    const auto done = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(done && done->completion);
    EXPECT_EQ(done->completion->status_code, 499);
    EXPECT_EQ(done->completion->response_cancelled, true);
    EXPECT_EQ(logs.count_containing("[CANCEL] 客户端在响应阶段断开连接: "), 1u) << logs.joined();
  }
}

// A client that stays is never taken for gone: its requests follow one
// another on the connection and the watch of one exchange does not disturb
// the next.
Awaitable<std::string> two_requests_then_close(tcp::socket& client, std::string first, std::string second) {
  std::string got;
  char buf[4096];
  for (const std::string* request : {&first, &second}) {
    co_await asio::async_write(client, asio::buffer(*request), asio::as_tuple(asio::use_awaitable));
    const std::size_t want = got.size() + 1;
    while (got.size() < want || !got.ends_with("slow-done")) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return got;
      got.append(buf, n);
    }
  }
  boost::system::error_code ignored;
  client.close(ignored);
  co_return got;
}

TEST(ExchangeClientWatchTest, AClientThatStaysGetsEveryAnswer) {
  asio::io_context io;
  test::OriginServer origin;
  origin.add_slow("/slow", {"slow-", "done"}, std::chrono::milliseconds(30));
  auto [client, served] = test::tcp_pair(io);
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks);
  context.connection.stream = utils::make_tcp_stream(std::move(served));
  auto both = [](core::ProxyContext& ctx, tcp::socket& peer, std::string request)
      -> Awaitable<std::tuple<utils::Result<core::CompletedSessions>, std::string>> {
    co_return co_await (http1::Http1Engine::handle_connection(ctx) && two_requests_then_close(peer, request, request));
  };
  auto [result, saw] = test::run_until_done(io, both(context, client, get(origin.port(), "/slow")));

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->size(), 2u);
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 2u);
  for (const auto& call : hooks->calls()) {
    if (call.op == HookOp::SessionCompleted) EXPECT_EQ(call.completion->status_code, 200);
  }
}

// ---- Every session is completed ---------------------------------------------

rules::ForwardRuleConfig rule(std::string_view actions) {
  return testing_support::read<rules::ForwardRuleConfig>(
      fmt::format(R"({{"id":"r","description":"d","enabled":true,"match":{{"domain":{{"type":"exact","value":"127.0.0.1"}}}},)"
                  R"("actions":[{}]}})",
                  actions));
}

std::uint16_t closed_port(asio::io_context& io) {
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

TEST(ExchangeCompletionTest, AResponseRuleThatFailsOnTheFailureAnswerStillCompletesTheSession) {
  asio::io_context io;
  const std::uint16_t port = closed_port(io);
  auto hooks = std::make_shared<RecordingHooks>();
  // The failure answer's body is plain text: a JSON patch of it cannot apply.
  auto context = make_context(
      hooks, {rule(R"({"type":"modify_response","operations":[{"type":"patch_json_response_body",)"
                   R"("operations":[{"op":"set","path":"$.a","value":1}]}]})")});
  auto [client, served] = test::tcp_pair(io);
  context.connection.stream = utils::make_tcp_stream(std::move(served));
  asio::co_spawn(io, send(client, get(port, "/a")), asio::detached);
  auto result = test::run_until_done(io, http1::Http1Engine::handle_connection(context), std::chrono::seconds(5));

  ASSERT_FALSE(result);
  EXPECT_EQ(hooks->count(HookOp::SessionStarted), 1u);
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->status_code, std::nullopt);
  EXPECT_EQ(done->completion->error, true);
  EXPECT_EQ(done->completion->error_msg, result.error().to_string());
}

// ---- The rule stages' answer ------------------------------------------------

// A response larger than a body held whole passes a rule that only sets a
// header: streamed, with the header.
TEST(ExchangeFiltersTest, AHeaderRuleStreamsABodyLargerThanTheWholeBodyLimit) {
  const std::string big(11 * 1024 * 1024, 'b');
  test::OriginServer origin;
  origin.add_fixed("/big", test::FixedResponse{200, "OK", {{"Content-Type", "application/octet-stream"}}, big});
  asio::io_context io;
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(
      hooks, {rule(R"({"type":"modify_response","operations":[{"type":"set_response_headers",)"
                   R"("entries":[{"key":"X-Rule","value":"1"}]}]})")});
  auto [client, served] = test::tcp_pair(io);
  context.connection.stream = utils::make_tcp_stream(std::move(served));
  const std::string request = fmt::format(
      "GET http://127.0.0.1:{0}/big HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: close\r\n\r\n", origin.port());
  auto client_side = [](tcp::socket& peer, std::string out) -> Awaitable<std::string> {
    co_await asio::async_write(peer, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    std::string got;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.append(buf.data(), n);
      if (ec) co_return got;
    }
  };
  auto both = [&]() -> Awaitable<std::tuple<utils::Result<core::CompletedSessions>, std::string>> {
    co_return co_await (http1::Http1Engine::handle_connection(context) && client_side(client, request));
  };
  auto [result, received] = test::run_until_done(io, both(), std::chrono::seconds(20));
  ASSERT_TRUE(result) << result.error();
  const auto head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << received.substr(0, 200);
  const std::string head = received.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  EXPECT_NE(head.find("X-Rule: 1"), std::string::npos) << head;
  EXPECT_EQ(received.size() - head_end - 4, big.size());
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->status_code, std::optional<std::uint16_t>(200))
      << done->completion->error_msg.value_or("");
  EXPECT_EQ(done->completion->error, std::optional<bool>(false));
}

// One request through the HTTP/1 engine under `rule`: what the engine
// returned and every byte the client read up to the close.
std::tuple<utils::Result<core::CompletedSessions>, std::string> exchange_under(core::ProxyContext& context,
                                                                               std::string request) {
  asio::io_context io;
  auto [client, served] = test::tcp_pair(io);
  context.connection.stream = utils::make_tcp_stream(std::move(served));
  auto client_side = [](tcp::socket& peer, std::string out) -> Awaitable<std::string> {
    co_await asio::async_write(peer, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    std::string got;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.append(buf, n);
      if (ec) co_return got;
    }
  };
  auto both = [&]() -> Awaitable<std::tuple<utils::Result<core::CompletedSessions>, std::string>> {
    co_return co_await (http1::Http1Engine::handle_connection(context) && client_side(client, std::move(request)));
  };
  return test::run_until_done(io, both(), std::chrono::seconds(5));
}

// A rewrite that cannot apply to the message (a regex RE2 refuses, stored
// by hand) is skipped at once: the exchange is answered as if the rule had
// no such step, with one warning.
TEST(ExchangeRuleStepsTest, ARewriteThatCannotApplyIsSkippedAndTheExchangeIsAnswered) {
  const std::string bad = R"("find":"(?<=h)ello","replace":"X","useRegex":true)";
  const struct {
    const char* name;
    std::string action;
    const char* body_seen;  // what the client reads after the head
  } cases[] = {
      {"request side", R"({"type":"modify_request","operations":[{"type":"text_replace_request_body",)" + bad + "}]}",
       "hello"},
      {"response side", R"({"type":"modify_response","operations":[{"type":"text_replace_response_body",)" + bad + "}]}",
       "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::OriginServer origin;
    origin.add_fixed("/r", test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
    origin.add_echo("/e");
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks, {rule(c.action)});
    const bool request_side = std::string_view(c.name) == "request side";
    const std::string request =
        request_side ? fmt::format("POST http://127.0.0.1:{0}/e HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: "
                                   "close\r\nContent-Length: 5\r\n\r\nhello",
                                   origin.port())
                     : fmt::format("GET http://127.0.0.1:{0}/r HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: "
                                   "close\r\n\r\n",
                                   origin.port());
    testing_support::LogCapture logs("warn");
    auto [result, received] = exchange_under(context, request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
    EXPECT_TRUE(received.ends_with(c.body_seen)) << received;
    EXPECT_EQ(origin.request_heads().size(), 1u);
    const auto done = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(done && done->completion);
    EXPECT_EQ(done->completion->status_code, std::optional<std::uint16_t>(200));
    EXPECT_EQ(done->completion->error, std::optional<bool>(false));
    EXPECT_EQ(logs.count_containing("Invalid regex pattern: invalid perl operator: (?<"), 1u) << logs.joined();
  }
}

// Offline at the response stage: the destination gets the request, the
// client gets nothing and its connection closes; the session says why.
TEST(ExchangeRuleStepsTest, AResponseStageOfflineCutsTheResponseTheDestinationGave) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "response read whole" : "response streamed");
    test::OriginServer origin;
    origin.add_fixed("/r", test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
    auto hooks = std::make_shared<RecordingHooks>();
    // A body operation before it has the response read whole.
    const std::string before =
        whole ? R"({"type":"modify_response","operations":[{"type":"text_replace_response_body","find":"h",)"
                R"("replace":"j"}]},)"
              : "";
    auto context = make_context(
        hooks, {rule(before + R"({"type":"rate_limit","mode":"offline","responseSpeed":{"max":1000,"burst":2000}})")});
    auto [result, received] = exchange_under(
        context, fmt::format("GET http://127.0.0.1:{0}/r HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin.port()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(received, "");
    EXPECT_EQ(origin.request_heads().size(), 1u);
    EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
    const auto done = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(done && done->completion);
    EXPECT_EQ(done->completion->error, std::optional<bool>(true));
    EXPECT_EQ(done->completion->error_msg, std::optional<std::string>("Simulated offline network"));
  }
}

TEST(ExchangeFiltersTest, TheRuleStagesAnswerOnceHowTheExchangeGoesOn) {
  using rules::RuleApplyOutcome;
  using Op = rules::ModifyResponseOperationConfig;
  using Action = rules::ResponseStageAction;
  struct Case {
    std::string name;
    std::optional<RuleApplyOutcome> match;
    bool follow_redirects;
    std::optional<Action> response_action;
    FilterDecision expected;
  };
  RuleApplyOutcome offline;
  offline.terminal = rules::TerminalAction::Offline{};
  RuleApplyOutcome map_local;
  map_local.response_actions.push_back(rules::ResponseStageAction::MapLocal{});
  RuleApplyOutcome plain;
  const Action header_only = Action::Modify{{Op::SetResponseHeaders{}, Op::RewriteResponseStatus{}}};
  const Action with_body = Action::Modify{{Op::SetResponseHeaders{}, Op::TextReplaceResponseBody{}}};
  const std::vector<Case> cases = {
      {"no rule", std::nullopt, false, std::nullopt, {FilterAnswer::Continue, LocalAnswer::None}},
      {"a rule without response work", plain, false, std::nullopt, {FilterAnswer::Continue, LocalAnswer::None}},
      {"redirects followed", plain, true, std::nullopt, {FilterAnswer::Buffer, LocalAnswer::None}},
      // Only the head changes: the body streams, whatever its size.
      {"header and status operations", plain, false, header_only, {FilterAnswer::Continue, LocalAnswer::None}},
      {"a delay", plain, false, Action::Delay{}, {FilterAnswer::Continue, LocalAnswer::None}},
      {"a body operation", plain, false, with_body, {FilterAnswer::Buffer, LocalAnswer::None}},
      {"a response breakpoint", plain, false, Action::Breakpoint{}, {FilterAnswer::Buffer, LocalAnswer::None}},
      {"a terminal action", offline, true, with_body, {FilterAnswer::AnswerLocally, LocalAnswer::Terminal}},
      {"a local file", map_local, false, std::nullopt, {FilterAnswer::AnswerLocally, LocalAnswer::MapLocal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http1::ExchangeRuleState state;
    if (c.response_action) state.outcome.response_actions.push_back(*c.response_action);
    const RuleApplyOutcome* match = c.match ? &*c.match : nullptr;
    EXPECT_EQ(decide_filters(match, state, c.follow_redirects), c.expected);
  }
}

// ---- Decisions at breakpoints -----------------------------------------------

Awaitable<std::string> send_then_read(tcp::socket& client, std::string request) {
  co_await asio::async_write(client, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, n);
    if (ec) co_return got;
  }
}

// The interface sends back every field it showed, edited or not: here the
// method and the URL as the case edits them, and Host as shown unless the case
// gives one of its own.
TEST(ExchangeBreakpointTest, TheUrlOfAnEditedRequestDecidesWhereItGoesAsAForwardRuleWould) {
  test::OriginServer first;
  test::OriginServer second;
  first.add_fixed("/bpreq/two", test::FixedResponse{200, "OK", {}, "first"});
  first.add_fixed("/changed/path", test::FixedResponse{200, "OK", {}, "first"});
  second.add_fixed("/changed/path", test::FixedResponse{200, "OK", {}, "second"});
  const std::string shown_host = fmt::format("127.0.0.1:{}", first.port());
  const std::string moved_host = fmt::format("127.0.0.1:{}", second.port());
  const std::string shown = fmt::format("http://{}/bpreq/two?a=1", shown_host);
  const std::string moved = fmt::format("http://{}/changed/path?x=9", moved_host);
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> host;  // the user's own Host
    bool to_second;
    std::string target;  // what the origin is asked for
    std::string host_sent;
    std::string recorded;
  };
  const Case cases[] = {
      {"another origin", moved, std::nullopt, true, "/changed/path?x=9", moved_host, moved},
      {"another origin, a Host of the user's own", moved, "edited.test", true, "/changed/path?x=9", "edited.test",
       moved},
      {"another path", "/changed/path?x=9", std::nullopt, false, "/changed/path?x=9", shown_host,
       fmt::format("http://{}/changed/path?x=9", shown_host)},
      {"the URL as shown, a Host of the user's own", shown, "edited.test", false, "/bpreq/two?a=1", "edited.test",
       shown},
      {"no URL", std::nullopt, std::nullopt, false, "/bpreq/two?a=1", shown_host, shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto manager = std::make_shared<core::breakpoint::BreakpointManager>(5);
    ASSERT_TRUE(core::breakpoint::set_global_breakpoint_manager(manager));
    core::breakpoint::BreakpointPatch patch;
    patch.method = "POST";
    patch.url = c.url;
    patch.headers = std::vector<rules::HeaderEntry>{{"Host", c.host.value_or(shown_host)}, {"Connection", "close"}};
    testing_support::answer_breakpoint_holds(io.get_executor(), manager,
                                             {{BreakpointDecisionAction::ContinueWithPatch, patch}});
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks, {rule(R"({"type":"breakpoint","mode":"request","timeoutSec":10})")});
    auto [client, served] = test::tcp_pair(io);
    context.connection.stream = utils::make_tcp_stream(std::move(served));
    test::OriginServer& went = c.to_second ? second : first;
    test::OriginServer& idle = c.to_second ? first : second;
    const std::size_t went_before = went.request_heads().size();
    const std::size_t idle_before = idle.request_heads().size();
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", shown, shown_host);
    auto both = [&]() -> Awaitable<std::tuple<utils::Result<core::CompletedSessions>, std::string>> {
      co_return co_await (http1::Http1Engine::handle_connection(context) && send_then_read(client, request));
    };
    auto [result, saw] = test::run_until_done(io, both(), std::chrono::seconds(10));

    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(saw.ends_with(c.to_second ? "second" : "first")) << saw;
    EXPECT_EQ(idle.request_heads().size(), idle_before);
    const std::vector<std::string> heads = went.request_heads();
    ASSERT_EQ(heads.size(), went_before + 1);
    EXPECT_TRUE(heads.back().starts_with("POST " + c.target + " HTTP/1.1\r\n")) << heads.back();
    EXPECT_NE(heads.back().find("\r\nHost: " + c.host_sent + "\r\n"), std::string::npos) << heads.back();
    const auto received = hooks->find(HookOp::RequestReceived);
    ASSERT_TRUE(received && received->request);
    EXPECT_EQ(received->request->url, c.recorded);
    const auto done = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(done && done->completion);
    EXPECT_EQ(done->completion->method, "POST");
    EXPECT_EQ(done->completion->url, c.recorded);
    EXPECT_EQ(done->completion->server_addr, c.to_second ? moved_host : shown_host);
  }
}

// The client gives up while its response is held, and then the user lets the
// response go: it finds nobody, and that ends the exchange as a cancel. No
// failure answer runs the response rules again, so nothing is held twice.
TEST(ExchangeBreakpointTest, AClientGoneWhileItsResponseIsHeldIsACancelAndNothingIsHeldAgain) {
  asio::io_context io;
  test::OriginServer origin;
  // Large enough that writing it to a client that has gone fails.
  origin.add_fixed("/big", test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, std::string(512 * 1024, 'b')});
  auto manager = std::make_shared<core::breakpoint::BreakpointManager>(5);
  ASSERT_TRUE(core::breakpoint::set_global_breakpoint_manager(manager));
  auto [client, served] = test::tcp_pair(io);
  // Every hold is let go; before the first, the client leaves.
  auto user = [](std::shared_ptr<core::breakpoint::BreakpointManager> holds,
                 core::breakpoint::BreakpointEventReceiver events, tcp::socket& peer,
                 std::vector<BreakpointHitEvent>& seen) -> Awaitable<void> {
    for (;;) {
      auto event = co_await events.recv();
      if (!event) co_return;
      const auto* hit = std::get_if<BreakpointHitEvent>(&**event);
      if (hit == nullptr) continue;
      seen.push_back(*hit);
      if (seen.size() == 1) leave(peer, Leaving::Close);
      (void)holds->resolve({hit->hit_id, BreakpointDecisionAction::Continue, std::nullopt});
    }
  };
  std::vector<BreakpointHitEvent> hits;
  asio::co_spawn(io, user(manager, manager->subscribe(), client, hits), asio::detached);
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks, {rule(R"({"type":"breakpoint","mode":"response","timeoutSec":10})")});
  context.connection.stream = utils::make_tcp_stream(std::move(served));
  asio::co_spawn(io, send(client, get(origin.port(), "/big")), asio::detached);
  auto result = test::run_until_done(io, http1::Http1Engine::handle_connection(context), std::chrono::seconds(10));

  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].stage, core::breakpoint::BreakpointStage::Response);
  EXPECT_EQ(hits.size(), 1u) << hits.back().response->status_code;
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->status_code, std::optional<std::uint16_t>(499));
  EXPECT_EQ(done->completion->response_cancelled, std::optional<bool>(true));
}

}  // namespace
}  // namespace vantrel::protocols::exchange
