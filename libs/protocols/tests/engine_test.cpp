// The HTTP/1 engine over whole client connections: an in-memory client on one
// side, real loopback origins on the other, forward rules where a case needs
// them, and every hook call recorded.
#include "protocols/engines/http1/engine.hpp"

#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/breakpoint/manager.hpp"
#include "rules/bypass.hpp"
#include "rules/forward_engine.hpp"
#include "support/async_test.hpp"
#include "support/breakpoint_answerer.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/origin_server.hpp"
#include "support/program_files.hpp"
#include "support/recording_hooks.hpp"
#include "support/rule_settings.hpp"
#include "utils/process_registry.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"
#include "utils/timeout.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using core::CompletedSessions;
using core::breakpoint::BreakpointDecision;
using core::breakpoint::BreakpointDecisionAction;
using core::breakpoint::BreakpointHitEvent;
using core::breakpoint::BreakpointPatch;
using testing_support::HookOp;
using testing_support::RecordingHooks;
using utils::Awaitable;
using utils::EngineStream;
using utils::Result;

std::size_t declared_length(std::string_view head) {
  const std::string low = utils::ascii_lowercase(head);
  const auto at = low.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::stoul(low.substr(at + 17)));
}

// What a raw origin does with each connection: after the request head it may
// write an interim answer, then reads the declared body, writes `reply` and
// closes (so a reply can end in the middle of its body).
struct RawScript {
  std::string interim;
  std::string reply;
};

// An origin on the test's own io_context that answers every connection by
// its script and keeps what it received.
class RawOrigin {
 public:
  RawOrigin(asio::io_context& io, const char* address, RawScript script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address(address), 0)) {
    asio::co_spawn(io, accept_loop(acceptor_, std::move(script), received_), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& received() const { return *received_; }

 private:
  static Awaitable<void> accept_loop(tcp::acceptor& acceptor, RawScript script, std::shared_ptr<std::string> got) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), script, got), asio::detached);
    }
  }
  static Awaitable<void> serve(tcp::socket s, RawScript script, std::shared_ptr<std::string> got) {
    std::string in;
    char buf[4096];
    bool open = true;
    while (open && in.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      in.append(buf, n);
      open = !ec;
    }
    const auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      if (!script.interim.empty()) {
        co_await asio::async_write(s, asio::buffer(script.interim), asio::as_tuple(asio::use_awaitable));
      }
      const std::size_t want = head_end + 4 + declared_length(std::string_view(in).substr(0, head_end + 2));
      while (open && in.size() < want) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        in.append(buf, n);
        open = !ec;
      }
    }
    *got += in;
    co_await asio::async_write(s, asio::buffer(script.reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<std::string> received_ = std::make_shared<std::string>();
};

// A forward rule for requests to `host` with the given actions.
rules::ForwardRuleConfig rule(std::string_view id, std::string_view actions, std::string_view host = "app.test") {
  return testing_support::read<rules::ForwardRuleConfig>(
      fmt::format(R"({{"id":"{}","description":"d","enabled":true,"match":{{"domain":{{"type":"exact","value":"{}"}}}},)"
                  R"("actions":[{}]}})",
                  id, host, actions));
}

std::string forward_to(std::uint16_t port, std::string_view path, bool follow) {
  return fmt::format(R"({{"type":"forward","subType":"service","target":"http://127.0.0.1:{}{}","followRedirects":{}}})",
                     port, path, follow ? "true" : "false");
}

// The body cache of every connection these tests serve: a folder of their
// own, removed when the tests end, as the program always has one.
std::shared_ptr<const std::filesystem::path> test_body_cache() {
  static const testing_support::ProgramFolders folders("engine-test");
  static const auto dir = std::make_shared<const std::filesystem::path>(folders.root / "body_cache");
  return dir;
}

core::ProxyContext make_context(std::shared_ptr<RecordingHooks> hooks, std::vector<rules::ForwardRuleConfig> list = {},
                                rules::BypassMode bypass = rules::BypassMode::Disabled{}) {
  core::ProxyContext context;
  context.hooks.body_cache_dir = test_body_cache();
  context.connection.connection_id = "conn-1";
  context.connection.client_addr = core::SocketAddr{"127.0.0.1", 50000};
  context.routing.bypass_mode = rules::BypassState::make(std::move(bypass));
  context.routing.downstream_mode = rules::BypassState::make();
  context.routing.local_destinations_allowed = true;
  if (!list.empty()) context.routing.forward_engine = std::make_shared<rules::ForwardEngine>(std::move(list));
  context.hooks.hooks = std::move(hooks);
  return context;
}

Awaitable<std::string> read_all(EngineStream& client) {
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await client.read_some(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

// A client that sends everything at once (pipelined), half-closes and reads
// until the engine ends the connection.
Awaitable<std::string> send_then_read(EngineStream& client, std::string bytes) {
  (void)co_await client.write_all(std::string_view(bytes));
  (void)co_await client.shutdown_write();
  auto got = co_await read_all(client);
  co_return got;
}

// A client that sends its request, reads until `enough` bytes came and then
// goes away.
Awaitable<std::string> send_then_leave(EngineStream& client, std::string bytes, std::size_t enough) {
  (void)co_await client.write_all(std::string_view(bytes));
  std::string got;
  std::uint8_t buf[64];
  while (got.size() < enough) {
    auto n = co_await client.read_some(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  client.close();
  co_return got;
}

// A client that sends a head with "Expect: 100-continue", waits a short while
// for the interim answer as curl does, then sends its body either way.
Awaitable<std::string> send_expecting_continue(EngineStream& client, std::string head, std::string body) {
  (void)co_await client.write_all(std::string_view(head));
  std::string got;
  std::vector<std::uint8_t> buf(4096);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await utils::with_timeout(client.read_some(std::span(buf.data(), buf.size())),
                                          std::chrono::milliseconds(300));
    if (!n || !*n || **n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), **n);
  }
  (void)co_await client.write_all(std::string_view(body));
  (void)co_await client.shutdown_write();
  auto rest = co_await read_all(client);
  co_return got + rest;
}

// A client that opens a tunnel, waits for its answer, then sends `inner`
// through it, half-closes and reads to the end.
Awaitable<std::string> tunnel_then_send(EngineStream& client, std::string connect, std::string inner) {
  (void)co_await client.write_all(std::string_view(connect));
  std::string got;
  std::uint8_t buf[1];
  while (!got.ends_with("\r\n\r\n")) {
    auto n = co_await client.read_some(buf);
    if (!n || *n == 0) co_return got;
    got.push_back(static_cast<char>(buf[0]));
  }
  (void)co_await client.write_all(std::string_view(inner));
  (void)co_await client.shutdown_write();
  auto rest = co_await read_all(client);
  co_return got + rest;
}

struct Run {
  Result<CompletedSessions> result;
  std::string client_saw;
};

// The engine and its client side by side on one io_context.
template <class Play>
Run run_with(asio::io_context& io, core::ProxyContext& context, Play play) {
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  context.connection.stream = std::move(engine_side);
  auto both = [](core::ProxyContext& ctx, utils::BoxedStream peer,
                 Play p) -> Awaitable<std::tuple<Result<CompletedSessions>, std::string>> {
    co_return co_await (Http1Engine::handle_connection(ctx) && p(*peer));
  };
  auto [result, saw] = test::run_until_done(io, both(context, std::move(client), std::move(play)));
  return Run{std::move(result), std::move(saw)};
}

Run run_client(asio::io_context& io, core::ProxyContext& context, std::string bytes) {
  return run_with(io, context, [bytes = std::move(bytes)](EngineStream& peer) { return send_then_read(peer, bytes); });
}

std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

std::string get(std::uint16_t port, std::string_view path, std::string_view extra = "") {
  return fmt::format("GET http://127.0.0.1:{0}{1} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n{2}\r\n", port, path, extra);
}

std::string post(std::uint16_t port, std::string_view path, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST http://127.0.0.1:{0}{1} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nContent-Length: {2}\r\n{3}\r\n{4}",
                     port, path, body.size(), extra, body);
}

// The fields of a WebSocket handshake request.
constexpr std::string_view kUpgradeFields =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

std::uint16_t closed_port(asio::io_context& io) {
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// ---- One exchange and its reports -------------------------------------------

TEST(Http1EngineTest, APlainRequestReportsItsHooksInOrderAndCompletes) {
  struct Case {
    std::string name;
    bool with_rule;
    std::vector<HookOp> expected;
  };
  const std::vector<HookOp> plain = {HookOp::SessionStarted,   HookOp::UpstreamTiming,   HookOp::ServerConnected,
                                     HookOp::RequestReceived,  HookOp::ResponseReceived, HookOp::ResponseTiming,
                                     HookOp::SessionCompleted};
  std::vector<HookOp> ruled = plain;
  ruled.insert(ruled.begin() + 1, HookOp::RulesMatched);
  const Case cases[] = {{"no rule", false, plain}, {"a header rule", true, ruled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::OriginServer origin;
    origin.add_fixed("/a", {200, "OK", {{"X-Origin", "1"}}, "hello"});
    auto hooks = std::make_shared<RecordingHooks>();
    std::vector<rules::ForwardRuleConfig> list;
    if (c.with_rule) {
      list.push_back(rule("hdr",
                          R"({"type":"modify_request","operations":[{"type":"set_request_headers",)"
                          R"("entries":[{"key":"X-Rule","value":"on"}]}]})",
                          "127.0.0.1"));
    }
    auto context = make_context(hooks, std::move(list));
    auto run = run_client(io, context, get(origin.port(), "/a?token=1"));

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->size(), 1u);
    EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 200 OK\r\n")) << run.client_saw;
    EXPECT_TRUE(run.client_saw.ends_with("\r\n\r\nhello")) << run.client_saw;
    EXPECT_EQ(hooks->ops(), c.expected);

    const auto started = hooks->find(HookOp::SessionStarted);
    ASSERT_TRUE(started && started->session);
    EXPECT_EQ(started->session->method, "GET");
    const auto done = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(done && done->completion);
    const auto& completion = *done->completion;
    EXPECT_EQ(done->id, started->id);
    EXPECT_EQ(completion.protocol, "HTTP/1.1");
    EXPECT_EQ(completion.method, "GET");
    EXPECT_EQ(completion.url, fmt::format("http://127.0.0.1:{}/a?token=1", origin.port()));
    EXPECT_EQ(completion.status_code, 200);
    EXPECT_EQ(completion.error, false);
    EXPECT_EQ(completion.response_body_size, 5u);
    EXPECT_EQ(completion.server_addr, fmt::format("127.0.0.1:{}", origin.port()));
    // The destination got the origin form, with the rule's header when one applied.
    const auto heads = origin.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET /a?token=1 HTTP/1.1\r\n")) << heads[0];
    EXPECT_EQ(heads[0].find("X-Rule: on") != std::string::npos, c.with_rule) << heads[0];
  }
}

// ---- Keep-alive and the end of a connection ---------------------------------

TEST(Http1EngineTest, AnAbsoluteTargetDecidesTheDestinationAndGoesOnAsWritten) {
  struct Case {
    const char* path;
    const char* host;  // the client's Host field, ignored for the absolute form
  };
  const Case cases[] = {{"/x", "x"}, {"/a/%2e%2e/admin", "x"}, {"/a\\..\\admin", "127.0.0.1:1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    asio::io_context io;
    RawOrigin origin(io, "127.0.0.1", {"", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks);
    const std::string request = fmt::format("GET http://127.0.0.1:{}{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                            origin.port(), c.path, c.host);
    auto run = run_client(io, context, request);

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 200 OK\r\n")) << run.client_saw;
    EXPECT_TRUE(origin.received().starts_with(fmt::format("GET {} HTTP/1.1\r\n", c.path))) << origin.received();
    EXPECT_NE(origin.received().find(fmt::format("Host: 127.0.0.1:{}\r\n", origin.port())), std::string::npos)
        << origin.received();
    const auto started = hooks->find(HookOp::SessionStarted);
    ASSERT_TRUE(started && started->session);
    EXPECT_EQ(started->session->server_addr, fmt::format("127.0.0.1:{}", origin.port()));
  }
}

TEST(Http1EngineTest, TheConnectionLastsAsLongAsBothSidesAllow) {
  struct Case {
    std::string name;
    std::string first_extra;  // header lines of the first request
    bool http10;
    std::string first_path;
    std::size_t answered;
  };
  const Case cases[] = {
      {"two keep-alive requests", "", false, "/a", 2},
      {"Connection: close", "Connection: close\r\n", false, "/a", 1},
      {"HTTP/1.0", "", true, "/a", 1},
      {"a response without framing", "", false, "/unframed", 1},
      {"a response saying close", "", false, "/closing", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::OriginServer origin;
    origin.add_fixed("/a", {200, "OK", {}, "first"});
    origin.add_fixed("/b", {200, "OK", {}, "second"});
    origin.add_close_delimited("/unframed", "first");
    origin.add_fixed("/closing", {200, "OK", {{"Connection", "close"}}, "first"});
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks);
    std::string first = get(origin.port(), c.first_path, c.first_extra);
    if (c.http10) first.replace(first.find("HTTP/1.1"), 8, "HTTP/1.0");
    auto run = run_client(io, context, first + get(origin.port(), "/b"));

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->size(), c.answered);
    EXPECT_EQ(hooks->count(HookOp::SessionCompleted), c.answered);
    EXPECT_EQ(origin.request_heads().size(), c.answered);
    EXPECT_NE(run.client_saw.find("first"), std::string::npos) << run.client_saw;
    EXPECT_EQ(run.client_saw.find("second") != std::string::npos, c.answered == 2) << run.client_saw;
    // Each request has an upstream connection of its own.
    EXPECT_EQ(origin.connection_count(), c.answered);
  }
}

// Sockets of this host in TIME-WAIT towards 127.0.0.1:`port`.
std::size_t time_waits_towards(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string peer = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t found = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == peer && state == "06") ++found;
  }
  return found;
}

// A destination connection opened for one exchange ends without leaving this
// host a TIME-WAIT socket, on the streamed and on the buffered way: at
// thousands of exchanges a second those would use up the local ports.
TEST(Http1EngineTest, AFinishedExchangeLeavesNoTimeWaitTowardsItsDestination) {
  struct Case {
    std::string name;
    std::vector<rules::ForwardRuleConfig> rules;
  };
  const Case cases[] = {
      {"streamed", {}},
      {"buffered by a response rule",
       {rule("resp",
             R"({"type":"modify_response","operations":[{"type":"set_response_headers",)"
             R"("entries":[{"key":"X-Rule","value":"1"}]}]})",
             "127.0.0.1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::OriginServer origin;
    origin.add_fixed("/a", {200, "OK", {}, "first"});
    origin.add_fixed("/b", {200, "OK", {}, "second"});
    // Connections to an earlier listener on this port (another test's) may
    // still be waiting out their time: only those the exchanges add count.
    const std::size_t before = time_waits_towards(origin.port());
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks, c.rules);
    auto run = run_client(io, context, get(origin.port(), "/a") + get(origin.port(), "/b"));

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->size(), 2u);
    EXPECT_NE(run.client_saw.find("first"), std::string::npos) << run.client_saw;
    EXPECT_NE(run.client_saw.find("second"), std::string::npos) << run.client_saw;
    EXPECT_EQ(origin.request_heads().size(), 2u);
    EXPECT_EQ(origin.connection_count(), 2u);
    EXPECT_LE(time_waits_towards(origin.port()), before);
  }
}

TEST(Http1EngineTest, ALocalAnswerEndsTheConnectionAtOnce) {
  struct Case {
    std::string name;
    std::string action;
    std::string status_line;
  };
  const Case cases[] = {
      {"return content", R"({"type":"forward","subType":"content","content":"local-hi"})", "HTTP/1.1 200"},
      {"reject", R"({"type":"reject","status":403})", "HTTP/1.1 403"},
      {"offline", R"({"type":"rate_limit","mode":"offline"})", "HTTP/1.1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::OriginServer origin;
    origin.add_fixed("/b", {200, "OK", {}, "second"});
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks, {rule("local", c.action)});
    const std::string first = "GET http://app.test/x HTTP/1.1\r\nHost: app.test\r\n\r\n";
    auto run = run_client(io, context, first + get(origin.port(), "/b"));

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->size(), 1u);
    EXPECT_EQ(hooks->count(HookOp::SessionStarted), 1u);
    EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
    EXPECT_EQ(hooks->count(HookOp::ServerConnected), 0u);
    EXPECT_TRUE(run.client_saw.starts_with(c.status_line)) << run.client_saw;
    EXPECT_EQ(count_of(run.client_saw, "HTTP/1.1 "), 1u) << run.client_saw;
    EXPECT_TRUE(origin.request_heads().empty());
  }
}

// ---- Request bodies the rules must see first --------------------------------

TEST(Http1EngineTest, ARequestBreakpointShowsAndPatchesTheBodyAndTheConnectionGoesOn) {
  asio::io_context io;
  test::OriginServer origin;
  origin.add_echo("/echo");
  origin.add_fixed("/next", {200, "OK", {}, "next-ok"});
  auto manager = std::make_shared<core::breakpoint::BreakpointManager>(5);
  ASSERT_TRUE(core::breakpoint::set_global_breakpoint_manager(manager));
  std::vector<BreakpointHitEvent> hits;
  BreakpointPatch patch;
  patch.body = "patched-body";
  testing_support::answer_breakpoint_holds(
      io.get_executor(), manager,
      {BreakpointDecision{BreakpointDecisionAction::ContinueWithPatch, patch},
       BreakpointDecision{BreakpointDecisionAction::Continue, std::nullopt}},
      &hits);
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks, {rule("bp", R"({"type":"breakpoint","mode":"request","timeoutSec":10})",
                                           "127.0.0.1")});
  auto run = run_client(io, context, post(origin.port(), "/echo", "hello") + get(origin.port(), "/next"));

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->size(), 2u);
  ASSERT_EQ(hits.size(), 2u);
  ASSERT_TRUE(hits[0].request.has_value());
  EXPECT_EQ(hits[0].request->body_text, "hello");
  // The destination got the patched body, framed by its own length.
  EXPECT_NE(run.client_saw.find("Content-Length: 12\r\n"), std::string::npos) << run.client_saw;
  EXPECT_NE(run.client_saw.find("\r\n\r\npatched-bodyHTTP/1.1 200 OK\r\n"), std::string::npos) << run.client_saw;
  EXPECT_EQ(run.client_saw.find("hello"), std::string::npos) << run.client_saw;
  EXPECT_TRUE(run.client_saw.ends_with("next-ok")) << run.client_saw;
  ASSERT_EQ(origin.request_heads().size(), 2u);
  EXPECT_TRUE(origin.request_heads()[1].starts_with("GET /next HTTP/1.1\r\n"));
}

TEST(Http1EngineTest, AHeldChunkedBodyGoesUpByItsLength) {
  asio::io_context io;
  test::OriginServer origin;
  origin.add_echo("/echo");
  origin.add_fixed("/next", {200, "OK", {}, "next-ok"});
  auto manager = std::make_shared<core::breakpoint::BreakpointManager>(5);
  ASSERT_TRUE(core::breakpoint::set_global_breakpoint_manager(manager));
  std::vector<BreakpointHitEvent> hits;
  testing_support::answer_breakpoint_holds(io.get_executor(), manager,
                                           {BreakpointDecision{BreakpointDecisionAction::Continue, std::nullopt},
                                            BreakpointDecision{BreakpointDecisionAction::Continue, std::nullopt}},
                                           &hits);
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks, {rule("bp", R"({"type":"breakpoint","mode":"request","timeoutSec":10})",
                                           "127.0.0.1")});
  const std::string upload = fmt::format(
      "POST http://127.0.0.1:{0}/echo HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
      origin.port());
  auto run = run_client(io, context, upload + get(origin.port(), "/next"));

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->size(), 2u);
  ASSERT_FALSE(hits.empty());
  ASSERT_TRUE(hits[0].request.has_value());
  EXPECT_EQ(hits[0].request->body_text, "abcdefg");
  const auto heads = origin.request_heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("Content-Length: 7\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(utils::ascii_lowercase(heads[0]).find("transfer-encoding"), std::string::npos) << heads[0];
  EXPECT_NE(run.client_saw.find("\r\n\r\nabcdefgHTTP/1.1 200 OK\r\n"), std::string::npos) << run.client_saw;
  EXPECT_TRUE(run.client_saw.ends_with("next-ok")) << run.client_saw;
}

TEST(Http1EngineTest, AnAbortedRequestBreakpointEndsTheConnectionWithoutAnswer) {
  asio::io_context io;
  test::OriginServer origin;
  origin.add_echo("/echo");
  auto manager = std::make_shared<core::breakpoint::BreakpointManager>(5);
  ASSERT_TRUE(core::breakpoint::set_global_breakpoint_manager(manager));
  testing_support::answer_breakpoint_holds(io.get_executor(), manager,
                                           {BreakpointDecision{BreakpointDecisionAction::Abort, std::nullopt}});
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks, {rule("bp", R"({"type":"breakpoint","mode":"request","timeoutSec":10})",
                                           "127.0.0.1")});
  auto run = run_client(io, context, post(origin.port(), "/echo", "hello"));

  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.client_saw.empty()) << run.client_saw;
  EXPECT_TRUE(origin.request_heads().empty());
  // The session is not left open.
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->error, true);
  EXPECT_EQ(done->completion->error_msg, run.result.error().to_string());
  EXPECT_EQ(done->completion->status_code, std::nullopt);
}

TEST(Http1EngineTest, RequestBodyRulesChangeWhatTheDestinationGets) {
  struct Case {
    std::string name;
    std::string operation;
    std::string sent;
  };
  const Case cases[] = {
      {"replace", R"({"type":"replace_request_body","bodyType":"raw","content":"NEW"})", "NEW"},
      {"text replace", R"({"type":"text_replace_request_body","find":"o","replace":"0","useRegex":false,"replaceAll":true})",
       "hell0 w0rld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::OriginServer origin;
    origin.add_echo("/echo");
    origin.add_fixed("/next", {200, "OK", {}, "next-ok"});
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(
        hooks, {rule("body", fmt::format(R"({{"type":"modify_request","operations":[{}]}})", c.operation), "127.0.0.1")});
    auto run = run_client(io, context, post(origin.port(), "/echo", "hello world") + get(origin.port(), "/next"));

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->size(), 2u);
    EXPECT_NE(run.client_saw.find(fmt::format("Content-Length: {}\r\n", c.sent.size())), std::string::npos)
        << run.client_saw;
    EXPECT_NE(run.client_saw.find(fmt::format("\r\n\r\n{}HTTP/1.1 200 OK\r\n", c.sent)), std::string::npos)
        << run.client_saw;
    EXPECT_EQ(run.client_saw.find("hello world"), std::string::npos) << run.client_saw;
    EXPECT_TRUE(run.client_saw.ends_with("next-ok")) << run.client_saw;
  }
}

// ---- Redirects the proxy follows ---------------------------------------------

TEST(Http1EngineTest, ThreeRedirectsAreFollowedAndTheFourthGoesToTheClient) {
  asio::io_context io;
  test::OriginServer origin;
  for (int i = 1; i <= 4; ++i) {
    origin.add_fixed(fmt::format("/r{}", i), {302, "Found", {{"Location", fmt::format("/r{}", i + 1)}}, ""});
  }
  origin.add_fixed("/r5", {200, "OK", {}, "end"});
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks, {rule("fwd", forward_to(origin.port(), "/r1", true))});
  auto run = run_client(io, context, "GET http://app.test/start HTTP/1.1\r\nHost: app.test\r\n\r\n");

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->size(), 1u);
  EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 302 Found\r\n")) << run.client_saw;
  EXPECT_NE(run.client_saw.find("Location: /r5\r\n"), std::string::npos) << run.client_saw;
  const auto heads = origin.request_heads();
  ASSERT_EQ(heads.size(), 4u);
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_TRUE(heads[i].starts_with(fmt::format("GET /r{} HTTP/1.1\r\n", i + 1))) << heads[i];
  }
  // One session; every hop reports its own connection and request.
  EXPECT_EQ(hooks->count(HookOp::SessionStarted), 1u);
  EXPECT_EQ(hooks->count(HookOp::ServerConnected), 4u);
  EXPECT_EQ(hooks->count(HookOp::RequestReceived), 4u);
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
  for (const auto& call : hooks->calls()) EXPECT_EQ(call.id, hooks->find(HookOp::SessionStarted)->id);
  EXPECT_EQ(hooks->find(HookOp::SessionCompleted)->completion->status_code, 302);
}

TEST(Http1EngineTest, A303TurnsAPostIntoABodilessGet) {
  asio::io_context io;
  test::OriginServer origin;
  origin.add_fixed("/form", {303, "See Other", {{"Location", "/done"}}, ""});
  origin.add_echo("/done");
  origin.add_fixed("/next", {200, "OK", {}, "next-ok"});
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks, {rule("fwd", forward_to(origin.port(), "/form", true))});
  // The next request rides right behind the body: the hop must not take its bytes.
  auto run = run_client(io, context,
                        "POST http://app.test/form HTTP/1.1\r\nHost: app.test\r\nContent-Type: text/plain\r\n"
                        "Content-Length: 5\r\n\r\nhello" +
                            get(origin.port(), "/next"));

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->size(), 2u);
  EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 200 OK\r\n")) << run.client_saw;
  EXPECT_TRUE(run.client_saw.ends_with("next-ok")) << run.client_saw;
  const auto heads = origin.request_heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[0].starts_with("POST /form HTTP/1.1\r\n")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET /done HTTP/1.1\r\n")) << heads[1];
  EXPECT_EQ(utils::ascii_lowercase(heads[1]).find("content-length"), std::string::npos) << heads[1];
  EXPECT_EQ(run.client_saw.find("hello"), std::string::npos) << run.client_saw;
}

TEST(Http1EngineTest, CredentialsFollowARedirectOnlyToTheSameOrigin) {
  struct Case {
    std::string name;
    bool other_origin;
  };
  const Case cases[] = {{"same origin", false}, {"another origin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::OriginServer first;
    test::OriginServer second;
    first.add_echo("/land");
    second.add_echo("/land");
    const std::string location =
        c.other_origin ? fmt::format("http://127.0.0.1:{}/land", second.port()) : std::string("/land");
    first.add_fixed("/go", {302, "Found", {{"Location", location}}, ""});
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks, {rule("fwd", forward_to(first.port(), "/go", true))});
    auto run = run_client(io, context,
                          "GET http://app.test/go HTTP/1.1\r\nHost: app.test\r\nAuthorization: Bearer secret\r\n"
                          "Cookie: sid=1\r\nProxy-Authorization: Basic eDp5\r\n\r\n");

    ASSERT_TRUE(run.result) << run.result.error();
    test::OriginServer& landed = c.other_origin ? second : first;
    const auto heads = landed.request_heads();
    ASSERT_FALSE(heads.empty());
    const std::string hop = utils::ascii_lowercase(heads.back());
    ASSERT_TRUE(hop.starts_with("get /land http/1.1\r\n")) << hop;
    EXPECT_EQ(hop.find("authorization: bearer secret") != std::string::npos, !c.other_origin) << hop;
    EXPECT_EQ(hop.find("cookie: sid=1") != std::string::npos, !c.other_origin) << hop;
    EXPECT_EQ(hop.find("proxy-authorization"), std::string::npos) << hop;
    EXPECT_EQ(hooks->count(HookOp::ServerConnected), 2u);
  }
}

TEST(Http1EngineTest, ARedirectOfAStreamedBodyGoesToTheClient) {
  struct Case {
    int status;
    std::string reason;
  };
  const Case cases[] = {{307, "Temporary Redirect"}, {308, "Permanent Redirect"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    asio::io_context io;
    test::OriginServer origin;
    origin.add_fixed("/upload", {c.status, c.reason, {{"Location", "/again"}}, ""});
    origin.add_echo("/again");
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks, {rule("fwd", forward_to(origin.port(), "/upload", true))});
    auto run = run_client(io, context,
                          "POST http://app.test/upload HTTP/1.1\r\nHost: app.test\r\nContent-Length: 5\r\n\r\nhello");

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_TRUE(run.client_saw.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << run.client_saw;
    EXPECT_EQ(origin.request_heads().size(), 1u);
    EXPECT_EQ(hooks->count(HookOp::ServerConnected), 1u);
  }
}

TEST(Http1EngineTest, AHopAfterAHeldBodyResendsOrDropsItAsItsStatusSays) {
  struct Case {
    int status;
    std::string reason;
    std::string hop_line;
    bool body_resent;
  };
  const Case cases[] = {
      {307, "Temporary Redirect", "POST /land HTTP/1.1\r\n", true},
      {303, "See Other", "GET /land HTTP/1.1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    asio::io_context io;
    test::OriginServer origin;
    origin.add_fixed("/form", {c.status, c.reason, {{"Location", "/land"}}, ""});
    origin.add_echo("/land");
    origin.add_fixed("/next", {200, "OK", {}, "next-ok"});
    // The body rule holds the body, so a hop may send it again.
    const std::string actions =
        forward_to(origin.port(), "/form", true) +
        R"(,{"type":"modify_request","operations":[{"type":"replace_request_body","bodyType":"raw","content":"HELD"}]})";
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks, {rule("fwd", actions)});
    auto run = run_client(io, context,
                          "POST http://app.test/form HTTP/1.1\r\nHost: app.test\r\nContent-Length: 5\r\n\r\nhello" +
                              get(origin.port(), "/next"));

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->size(), 2u);
    const auto heads = origin.request_heads();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_TRUE(heads[1].starts_with(c.hop_line)) << heads[1];
    EXPECT_EQ(run.client_saw.find("\r\n\r\nHELDHTTP/1.1 200 OK\r\n") != std::string::npos, c.body_resent)
        << run.client_saw;
    EXPECT_TRUE(run.client_saw.ends_with("next-ok")) << run.client_saw;
  }
}

// The rule's limit holds for an ordinary response and for the answer to a
// WebSocket upgrade alike.
TEST(Http1EngineTest, AForwardTimeLimitEndsAWaitingExchange) {
  const std::string upgrade(kUpgradeFields);
  for (const std::string& extra : {std::string(), upgrade}) {
    SCOPED_TRACE(extra.empty() ? "plain" : "upgrade");
    asio::io_context io;
    test::OriginServer origin;
    origin.add_slow("/slow", {"late"}, std::chrono::milliseconds(3000));
    auto hooks = std::make_shared<RecordingHooks>();
    const std::string action = fmt::format(
        R"({{"type":"forward","subType":"service","target":"http://127.0.0.1:{}/slow","followRedirects":true,"timeoutMs":200}})",
        origin.port());
    auto context = make_context(hooks, {rule("fwd", action)});
    const auto started = std::chrono::steady_clock::now();
    auto run = run_client(io, context, "GET http://app.test/x HTTP/1.1\r\nHost: app.test\r\n" + extra + "\r\n");

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), utils::ProxyError::connection_timeout());
    EXPECT_TRUE(run.client_saw.empty()) << run.client_saw;
    // The session is not left open.
    const auto done = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(done && done->completion);
    EXPECT_EQ(done->completion->error, true);
    EXPECT_EQ(done->completion->error_msg, "Connection timeout");
    EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
  }
}

TEST(Http1EngineTest, AChunkedUploadGoesUpAndTheNextRequestFollows) {
  asio::io_context io;
  test::OriginServer origin;
  origin.add_echo("/up");
  origin.add_fixed("/next", {200, "OK", {}, "next-ok"});
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks);
  const std::string upload = fmt::format(
      "POST http://127.0.0.1:{0}/up HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
      origin.port());
  auto run = run_client(io, context, upload + get(origin.port(), "/next"));

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->size(), 2u);
  EXPECT_NE(run.client_saw.find("abc"), std::string::npos) << run.client_saw;
  EXPECT_NE(run.client_saw.find("defg"), std::string::npos) << run.client_saw;
  EXPECT_TRUE(run.client_saw.ends_with("next-ok")) << run.client_saw;
}

TEST(Http1EngineTest, AnswersThatAreNoRedirectToFollowGoToTheClient) {
  struct Case {
    std::string name;
    test::FixedResponse response;
  };
  const Case cases[] = {
      {"302 without Location", {302, "Found", {}, "no-where"}},
      {"300 with Location", {300, "Multiple Choices", {{"Location", "/other"}}, "choose"}},
      {"304", {304, "Not Modified", {{"Location", "/other"}}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::OriginServer origin;
    origin.add_fixed("/go", c.response);
    origin.add_fixed("/other", {200, "OK", {}, "followed"});
    auto hooks = std::make_shared<RecordingHooks>();
    auto context = make_context(hooks, {rule("fwd", forward_to(origin.port(), "/go", true))});
    auto run = run_client(io, context, "GET http://app.test/go HTTP/1.1\r\nHost: app.test\r\n\r\n");

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_TRUE(run.client_saw.starts_with(fmt::format("HTTP/1.1 {} ", c.response.status))) << run.client_saw;
    EXPECT_TRUE(run.client_saw.ends_with("\r\n\r\n" + c.response.body)) << run.client_saw;
    EXPECT_EQ(origin.request_heads().size(), 1u);
  }
}

TEST(Http1EngineTest, AnUpgradeTheDestinationRefusesIsAnOrdinaryResponse) {
  asio::io_context io;
  test::OriginServer origin;
  origin.add_fixed("/ws", {200, "OK", {}, "no-upgrade"});
  origin.add_fixed("/next", {200, "OK", {}, "next-ok"});
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks);
  auto run = run_client(io, context,
                        get(origin.port(), "/ws", kUpgradeFields) + get(origin.port(), "/next"));

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->size(), 2u);
  EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 200 OK\r\n")) << run.client_saw;
  EXPECT_NE(run.client_saw.find("\r\n\r\nno-upgradeHTTP/1.1 200 OK\r\n"), std::string::npos) << run.client_saw;
  EXPECT_TRUE(run.client_saw.ends_with("next-ok")) << run.client_saw;
  EXPECT_EQ(hooks->find(HookOp::SessionCompleted)->completion->status_code, 200);
}

TEST(Http1EngineTest, ASwitchTheClientCannotTakeIsRecordedAs599) {
  asio::io_context io;
  RawOrigin origin(io, "127.0.0.1",
                   {"", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"});
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks);
  const std::string request = get(origin.port(), "/ws", kUpgradeFields);
  // The client goes as soon as its request is out.
  auto run = run_with(io, context, [request](EngineStream& peer) { return send_then_leave(peer, request, 0); });

  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().to_string().starts_with("Connection failed: 转发 WebSocket 握手响应到客户端失败: "))
      << run.result.error();
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->status_code, 599);
  EXPECT_EQ(done->completion->error, true);
  EXPECT_EQ(done->completion->error_msg, run.result.error().to_string());
}

// ---- Failures ----------------------------------------------------------------

TEST(Http1EngineTest, ARefusedDestinationEndsTheConnectionWithoutAnswer) {
  asio::io_context io;
  const std::uint16_t port = closed_port(io);
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks);
  auto run = run_client(io, context, get(port, "/a"));

  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.client_saw.empty()) << run.client_saw;
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->status_code, std::nullopt);
  EXPECT_EQ(done->completion->error, true);
  EXPECT_EQ(done->completion->error_msg, run.result.error().to_string());
  EXPECT_EQ(hooks->count(HookOp::ServerConnected), 0u);
}

TEST(Http1EngineTest, ADestinationClosingMidBodyIsRecordedAs599) {
  asio::io_context io;
  RawOrigin origin(io, "127.0.0.1", {"", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"});
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks);
  auto run = run_client(io, context, get(origin.port(), "/a") + get(origin.port(), "/b"));

  ASSERT_FALSE(run.result);
  // The client got what came, then the end of its connection.
  EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 200 OK\r\n")) << run.client_saw;
  EXPECT_TRUE(run.client_saw.ends_with("abc")) << run.client_saw;
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
  const auto done = hooks->find(HookOp::SessionCompleted);
  ASSERT_TRUE(done && done->completion);
  EXPECT_EQ(done->completion->status_code, 599);
  EXPECT_EQ(done->completion->error, true);
  EXPECT_EQ(count_of(origin.received(), "GET "), 1u);
}

// A response the client leaves behind ends its exchange the same way whether
// it streamed through or was read whole first: as a cancel, the connection's
// sessions returned (no failure answer is tried on a client that has gone).
TEST(Http1EngineTest, AClientLeavingMidResponseEndsTheExchangeOnEitherPath) {
  struct Case {
    std::string name;
    bool buffered;  // following redirects reads the response whole before writing it
  };
  for (const Case& c : {Case{"streamed", false}, Case{"buffered", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    test::OriginServer origin;
    origin.add_fixed("/big", {200, "OK", {}, std::string(1 << 20, 'x')});
    auto hooks = std::make_shared<RecordingHooks>();
    std::vector<rules::ForwardRuleConfig> list;
    if (c.buffered) list.push_back(rule("fwd", forward_to(origin.port(), "/big", true)));
    auto context = make_context(hooks, std::move(list));
    const std::string request = c.buffered ? std::string("GET http://app.test/big HTTP/1.1\r\nHost: app.test\r\n\r\n")
                                           : get(origin.port(), "/big");
    auto run = run_with(io, context, [request](EngineStream& peer) { return send_then_leave(peer, request, 1); });

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->size(), 1u);
    EXPECT_TRUE(run.client_saw.starts_with("H")) << run.client_saw;
    EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
    EXPECT_EQ(hooks->count(HookOp::ResponseReceived), 0u);
    const auto done = hooks->find(HookOp::SessionCompleted);
    ASSERT_TRUE(done && done->completion);
    EXPECT_EQ(done->completion->status_code, 499);
    EXPECT_EQ(done->completion->error, true);
    EXPECT_EQ(done->completion->response_cancelled, true);
    ASSERT_TRUE(done->completion->error_msg);
    EXPECT_FALSE(done->completion->error_msg->starts_with("接收响应失败: ")) << *done->completion->error_msg;
  }
}

TEST(Http1EngineTest, AResponseRuleAnswersARefusedDestinationWithTheFailureResponse) {
  asio::io_context io;
  const std::uint16_t port = closed_port(io);
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(
      hooks, {rule("resp",
                   R"({"type":"modify_response","operations":[{"type":"set_response_headers",)"
                   R"("entries":[{"key":"X-Rule","value":"1"}]}]})",
                   "127.0.0.1")});
  auto run = run_client(io, context, get(port, "/a") + get(port, "/b"));

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->size(), 1u);
  EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 599 ")) << run.client_saw;
  EXPECT_NE(run.client_saw.find("X-Rule: 1\r\n"), std::string::npos) << run.client_saw;
  // The connection closes after the failure answer: the second request is not tried.
  EXPECT_EQ(count_of(run.client_saw, "HTTP/1.1 "), 1u) << run.client_saw;
  EXPECT_EQ(hooks->count(HookOp::SessionStarted), 1u);
  EXPECT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
}

// ---- IPv6 --------------------------------------------------------------------

bool ipv6_loopback_available(asio::io_context& io) {
  boost::system::error_code ec;
  tcp::acceptor probe(io);
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

TEST(Http1EngineTest, AnIpv6HostIsProxiedOrBypassed) {
  struct Case {
    std::string name;
    bool bypassed;
  };
  const Case cases[] = {{"proxied", false}, {"bypassed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    if (!ipv6_loopback_available(io)) GTEST_SKIP() << "::1 cannot be bound here";
    RawOrigin origin(io, "::1", {"", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"});
    auto hooks = std::make_shared<RecordingHooks>();
    rules::BypassMode bypass = rules::BypassMode::Disabled{};
    if (c.bypassed) bypass = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact("::1")}}};
    auto context = make_context(hooks, {}, std::move(bypass));
    const std::string request =
        fmt::format("GET http://[::1]:{0}/six HTTP/1.1\r\nHost: [::1]:{0}\r\nConnection: close\r\n\r\n", origin.port());
    auto run = run_client(io, context, request);

    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 200 OK\r\n")) << run.client_saw;
    EXPECT_TRUE(run.client_saw.ends_with("v6")) << run.client_saw;
    EXPECT_NE(origin.received().find(fmt::format("Host: [::1]:{}\r\n", origin.port())), std::string::npos)
        << origin.received();
    // A bypassed request is no session of the proxy.
    EXPECT_EQ(hooks->count(HookOp::SessionStarted), c.bypassed ? 0u : 1u);
    if (!c.bypassed) {
      EXPECT_EQ(hooks->find(HookOp::SessionCompleted)->completion->server_addr,
                fmt::format("[::1]:{}", origin.port()));
    }
  }
}

TEST(Http1EngineTest, AConnectToAnIpv6LiteralTunnels) {
  asio::io_context io;
  if (!ipv6_loopback_available(io)) GTEST_SKIP() << "::1 cannot be bound here";
  RawOrigin origin(io, "::1", {"", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntunnel"});
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks);
  const std::string connect = fmt::format("CONNECT [::1]:{0} HTTP/1.1\r\nHost: [::1]:{0}\r\n\r\n", origin.port());
  const std::string inner = "GET /in HTTP/1.1\r\nHost: inner\r\n\r\n";
  auto run = run_with(io, context,
                      [connect, inner](EngineStream& peer) { return tunnel_then_send(peer, connect, inner); });

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 200 ")) << run.client_saw;
  EXPECT_TRUE(run.client_saw.ends_with("\r\n\r\ntunnel")) << run.client_saw;
  EXPECT_TRUE(origin.received().starts_with("GET /in HTTP/1.1\r\n")) << origin.received();
}

// ---- Expect: 100-continue ----------------------------------------------------

TEST(Http1EngineTest, ExpectContinueNeitherHangsNorLosesTheBody) {
  asio::io_context io;
  RawOrigin origin(io, "127.0.0.1",
                   {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone"});
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(hooks);
  const std::string head = fmt::format(
      "POST http://127.0.0.1:{0}/up HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
      "\r\n",
      origin.port());
  auto run = run_with(io, context, [head](EngineStream& peer) { return send_expecting_continue(peer, head, "hello"); });

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(run.client_saw.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << run.client_saw;
  EXPECT_NE(run.client_saw.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << run.client_saw;
  EXPECT_TRUE(run.client_saw.ends_with("done")) << run.client_saw;
  EXPECT_TRUE(origin.received().ends_with("\r\n\r\nhello")) << origin.received();
  EXPECT_EQ(hooks->find(HookOp::SessionCompleted)->completion->status_code, 201);
}


// ---- Log lines -----------------------------------------------------------------

TEST(Http1EngineTest, LogLinesOfTheEngineCarryNoQueryString) {
  asio::io_context io;
  test::OriginServer origin;
  origin.add_fixed("/a", {200, "OK", {}, "ok"});
  origin.add_fixed("/moved", {200, "OK", {}, "ok"});
  utils::ScopedProcessRegistry registry;  // the rule-logging switch is this test's own
  testing_support::LogCapture logs("trace");
  testing_support::apply_rule_logging(true);
  auto hooks = std::make_shared<RecordingHooks>();
  auto context = make_context(
      hooks, {rule("fwd", forward_to(origin.port(), "/a?token=secret1", false)),
              rule("target",
                   R"({"type":"modify_request","operations":[{"type":"rewrite_request_target","url":"/moved?token=secret2"}]})",
                   "127.0.0.1")});
  auto run = run_client(io, context,
                        "GET http://app.test/a?token=secret0 HTTP/1.1\r\nHost: app.test\r\n\r\n" +
                            get(origin.port(), "/a?token=secret3"));

  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->size(), 2u);
  for (const auto& line : logs.lines()) {
    if (!line.contains("vantrel_protocols")) continue;
    EXPECT_FALSE(line.contains("secret")) << line;
  }
  // The session record keeps the whole URL.
  EXPECT_EQ(hooks->find(HookOp::SessionCompleted)->completion->url, "http://app.test/a?token=secret0");
}

}  // namespace
}  // namespace vantrel::protocols::http1
