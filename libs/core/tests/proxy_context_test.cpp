#include "core/proxy_context.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/protocol/protocol_stack.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/recording_hooks.hpp"
#include "support/test_protocol_stack.hpp"
#include "utils/process_registry.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace vantrel::core {
namespace {

using test::run_until_done;
using testing_support::HookOp;
using testing_support::LogCapture;
using testing_support::RecordingHooks;
using utils::ProxyError;

// What the fake stack answers and what it saw, for the test running now.
struct Script {
  utils::Result<DetectedProtocol> detected = DetectedProtocol::Http1;
  utils::Result<CompletedSessions> outcome = CompletedSessions{};
  bool throw_from_engine = false;

  std::vector<std::string> served;  // "http1", "https", "socks5"
  std::string context_id;           // the context's connection id at the engine
  std::optional<std::string> socks_id;
  bool stream_at_engine = false;
  bool stream_at_detection = false;
};

Script* g_script = nullptr;

// The slot is process-wide and set once, so one fake forwards to the running
// test's script.
class FakeStack final : public ProtocolStack {
 public:
  utils::Awaitable<utils::Result<DetectedProtocol>> detect_protocol(utils::EngineStream&) override {
    g_script->stream_at_detection = true;
    co_return g_script->detected;
  }
  utils::Awaitable<utils::Result<CompletedSessions>> serve_http1(ProxyContext& context) override {
    co_return serve("http1", context);
  }
  utils::Awaitable<utils::Result<CompletedSessions>> serve_https(ProxyContext& context) override {
    co_return serve("https", context);
  }
  utils::Awaitable<utils::Result<CompletedSessions>> serve_socks5(ProxyContext& context, std::string id) override {
    g_script->socks_id = std::move(id);
    co_return serve("socks5", context);
  }

 private:
  static utils::Result<CompletedSessions> serve(const char* name, ProxyContext& context) {
    g_script->served.emplace_back(name);
    g_script->context_id = context.connection.connection_id;
    // Like an engine: the stream is taken out.
    g_script->stream_at_engine = context.connection.stream.has_value() && *context.connection.stream != nullptr;
    context.connection.stream.reset();
    if (g_script->throw_from_engine) throw std::runtime_error("engine blew up");
    return g_script->outcome;
  }
};


const SocketAddr kClient{"127.0.0.1", 50123};

class HandlerTest : public ::testing::Test {
 protected:
  std::optional<testing_support::ScopedTestStack> stack_;
  void SetUp() override { g_script = &script; }
  void TearDown() override {
    stack_.reset();
    g_script = nullptr;
  }

  // For this test only: the script is gone once it ends, and later tests of
  // the binary may serve connections through the slot.
  void install_fake_stack() {
    stack_.emplace(std::make_shared<FakeStack>());
    ASSERT_TRUE(get_protocol_stack().has_value());
  }

  ConnectionContext connection(std::string id = "") {
    auto [client, server] = utils::make_duplex(io.get_executor());
    peer = std::move(client);
    ConnectionContext c;
    c.stream = std::move(server);
    c.connection_id = std::move(id);
    c.client_addr = kClient;
    return c;
  }
  HooksContext hooks_context() { return HooksContext{hooks, metrics, nullptr}; }
  ProxyContext context() {
    ProxyContextBuilder builder;
    builder.with_connection(connection()).with_routing(RoutingContext{}).with_hooks(hooks_context());
    auto built = builder.build();
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  utils::Result<void> handle(ProxyContext ctx) { return run_until_done(io, handle_connection(std::move(ctx))); }
  void run_task() {
    run_until_done(io, run_connection_task(connection(), RoutingContext{}, kClient, hooks_context()));
  }
  std::uint64_t count(std::string_view label) const {
    for (const auto& [name, n] : metrics->snapshot().protocol_counts) {
      if (name == label) return n;
    }
    return 0;
  }

  boost::asio::io_context io;
  Script script;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
  utils::BoxedStream peer;
};

// The slot is kept in the process registry, so a fresh registry has none.
TEST_F(HandlerTest, WithoutAStackFailsBeforeAnyHook) {
  utils::ScopedProcessRegistry registry;
  auto result = handle(context());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ProxyError::internal("Protocol stack is not configured; call "
                                                 "vantrel_protocols::install_default_protocol_stack() before "
                                                 "serving connections"));
  EXPECT_EQ(hooks->count(), 0u);
  EXPECT_EQ(metrics->snapshot().total_connections, 0u);
}

TEST(ProxyContextBuilder, ReportsTheFirstMissingPartInOrder) {
  struct Case {
    bool connection, routing, hooks;
    const char* error;
  };
  const Case cases[] = {
      {false, false, false, "ConnectionContext required for ProxyContext"},
      {false, true, true, "ConnectionContext required for ProxyContext"},
      {true, false, false, "RoutingContext required for ProxyContext"},
      {true, true, false, "HooksContext required for ProxyContext"},
  };
  for (const auto& c : cases) {
    ProxyContextBuilder builder;
    if (c.connection) builder.with_connection(ConnectionContext{});
    if (c.routing) builder.with_routing(RoutingContext{});
    if (c.hooks) builder.with_hooks(HooksContext{});
    auto built = builder.build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), ProxyError::internal(c.error));
    // The builder was emptied: building again fails on the first part.
    EXPECT_EQ(builder.build().error(), ProxyError::internal("ConnectionContext required for ProxyContext"));
  }
}

TEST(ProxyContextBuilder, GivesAnEmptyIdAFreshUuidAndKeepsAGivenOne) {
  ProxyContextBuilder builder;
  auto first = builder.with_connection(ConnectionContext{}).with_routing({}).with_hooks({}).build();
  auto second = builder.with_connection(ConnectionContext{}).with_routing({}).with_hooks({}).build();
  ASSERT_TRUE(first.has_value() && second.has_value());
  const std::string& id = first->connection.connection_id;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(utils::is_uuid(id));
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, utils::to_lowercase(id));
  EXPECT_NE(id, second->connection.connection_id);

  ConnectionContext named;
  named.connection_id = "given";
  auto kept = builder.with_connection(std::move(named)).with_routing({}).with_hooks({}).build();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->connection.connection_id, "given");
}

TEST_F(HandlerTest, RoutesEachProtocolBetweenTheTwoHooks) {
  install_fake_stack();
  struct Case {
    DetectedProtocol protocol;
    const char* display;
    const char* label;
    const char* engine;  // nullptr: none
    const char* route_line;
  };
  const Case cases[] = {
      {DetectedProtocol::Http1, "HTTP/1.1", "http1", "http1", "[conn-1][ROUTE] → HTTP/1.1 Engine"},
      {DetectedProtocol::Tls, "TLS", "https", "https", "[conn-1][ROUTE] → HTTPS Engine"},
      {DetectedProtocol::Socks5, "SOCKS5", "socks5", "socks5", "[conn-1][ROUTE] → SOCKS5 Engine"},
      {DetectedProtocol::Unknown, "Unknown", "unknown", nullptr,
       "[conn-1][ROUTE] Unknown protocol | addr=127.0.0.1:50123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    script = Script{};
    script.detected = c.protocol;
    script.outcome = CompletedSessions(2);
    hooks = std::make_shared<RecordingHooks>();
    metrics = std::make_shared<metrics::Metrics>();
    LogCapture logs;

    // The engine sees the id the hooks handed out, not the builder's.
    auto result = handle(context());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();

    EXPECT_EQ(hooks->ops(), (std::vector{HookOp::ConnectionAccepted, HookOp::ConnectionClosed}));
    const auto accepted = hooks->find(HookOp::ConnectionAccepted);
    ASSERT_TRUE(accepted && accepted->connection);
    EXPECT_EQ(*accepted->connection, (ConnectionAcceptInfo{"TCP", c.display, kClient}));
    const auto closed = hooks->find(HookOp::ConnectionClosed);
    EXPECT_EQ(closed->id, "conn-1");
    EXPECT_TRUE(std::holds_alternative<close_reason::Normal>(*closed->close_reason));
    EXPECT_EQ(count(c.label), 1u);
    EXPECT_EQ(metrics->snapshot().total_connections, 1u);
    // Counted open at the route, no longer open once the engine returned.
    EXPECT_EQ(metrics->snapshot().active_connections, 0u);
    EXPECT_TRUE(script.stream_at_detection);

    if (c.engine) {
      EXPECT_EQ(script.served, std::vector<std::string>{c.engine});
      EXPECT_EQ(script.context_id, "conn-1");
      EXPECT_TRUE(script.stream_at_engine);
      EXPECT_TRUE(logs.contains("[conn-1][COMPLETE] Finished | sessions=2"));
    } else {
      EXPECT_TRUE(script.served.empty());
      EXPECT_TRUE(logs.contains("[conn-1][COMPLETE] Finished | sessions=0"));
    }
    if (c.protocol == DetectedProtocol::Socks5) {
      EXPECT_EQ(script.socks_id, "conn-1");
    } else {
      EXPECT_EQ(script.socks_id, std::nullopt);
    }
    const std::string detect_line =
        std::string("[conn-1][DETECT] Protocol Detected | proxy_protocol=") + c.display + " | addr=127.0.0.1:50123";
    EXPECT_EQ(logs.count_containing(detect_line), 1u) << logs.joined();
    EXPECT_EQ(logs.count_containing(c.route_line), 1u) << logs.joined();
  }
}

// The program hands its stack down with the connection; the slot is not asked.
TEST_F(HandlerTest, AStackGivenWithTheConnectionServesIt) {
  utils::ScopedProcessRegistry registry;  // an empty slot
  ProxyContextBuilder builder;
  HooksContext with_stack = hooks_context();
  with_stack.protocol_stack = std::make_shared<FakeStack>();
  builder.with_connection(connection()).with_routing(RoutingContext{}).with_hooks(std::move(with_stack));
  auto built = builder.build();
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(handle(std::move(*built)).has_value());
  EXPECT_EQ(script.served, std::vector<std::string>{"http1"});
  EXPECT_EQ(hooks->count(HookOp::ConnectionClosed), 1u);
}

TEST_F(HandlerTest, UnknownProtocolClosesTheClientWithoutATunnel) {
  install_fake_stack();
  script.detected = DetectedProtocol::Unknown;
  ASSERT_TRUE(handle(context()).has_value());
  // The context is gone: the client reads the end at once, nothing relayed.
  std::uint8_t byte = 0;
  auto read = run_until_done(io, peer->read_some({&byte, 1}));
  EXPECT_TRUE(!read.has_value() || *read == 0u);
}

TEST_F(HandlerTest, EngineOutcomeDecidesTheCloseReason) {
  install_fake_stack();
  struct Case {
    const char* name;
    ProxyError error;
    bool normal;
    const char* line;
  };
  const Case cases[] = {
      {"failure", ProxyError::io("connection reset"), false, "[conn-1][COMPLETE] Failed | error=IO error: connection reset"},
      {"missing close_notify", ProxyError::io("peer closed connection without sending TLS close_notify"), true,
       "[conn-1][COMPLETE] Peer closed TLS without close_notify; treated as normal close | error=IO error: peer "
       "closed connection without sending TLS close_notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script{};
    script.detected = DetectedProtocol::Tls;
    script.outcome = utils::fail(c.error);
    hooks = std::make_shared<RecordingHooks>();
    LogCapture logs;

    run_task();

    EXPECT_EQ(hooks->ops(), (std::vector{HookOp::ConnectionAccepted, HookOp::ConnectionClosed}));
    const auto closed = hooks->find(HookOp::ConnectionClosed);
    ASSERT_TRUE(closed && closed->close_reason);
    if (c.normal) {
      EXPECT_TRUE(std::holds_alternative<close_reason::Normal>(*closed->close_reason));
      EXPECT_EQ(logs.count_containing("[CONN-ERR]"), 0u) << logs.joined();
    } else {
      EXPECT_EQ(*closed->close_reason, CloseReason{close_reason::Error{{c.error.to_string()}}});
      EXPECT_EQ(logs.count_containing("[CONN-ERR] 连接处理失败 | addr=127.0.0.1:50123 | error=IO error: "
                                      "connection reset"),
                1u)
          << logs.joined();
    }
    EXPECT_EQ(logs.count_containing(c.line), 1u) << logs.joined();
  }
}

TEST_F(HandlerTest, AnEngineExceptionStillReportsTheConnectionClosed) {
  install_fake_stack();
  script.throw_from_engine = true;
  auto result = handle(context());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ProxyError::internal("engine blew up"));
  const auto closed = hooks->find(HookOp::ConnectionClosed);
  ASSERT_TRUE(closed && closed->close_reason);
  EXPECT_EQ(*closed->close_reason, CloseReason{close_reason::Error{{"Internal error: engine blew up"}}});
  EXPECT_EQ(metrics->snapshot().total_connections, 1u);
  EXPECT_EQ(metrics->snapshot().active_connections, 0u);
}

TEST_F(HandlerTest, ReportsTheProxysOwnEndOfATcpConnection) {
  install_fake_stack();
  auto [client, server] = test::tcp_pair(io);
  const SocketAddr proxy_end = to_socket_addr(server.local_endpoint());
  ProxyContext ctx = context();
  ctx.connection.stream = utils::make_tcp_stream(std::move(server));
  ASSERT_TRUE(handle(std::move(ctx)).has_value());
  const auto accepted = hooks->find(HookOp::ConnectionAccepted);
  ASSERT_TRUE(accepted && accepted->connection);
  EXPECT_EQ(accepted->connection->local_addr, proxy_end);
}

TEST_F(HandlerTest, DetectionFailureCountsUnknownAndCallsNoHook) {
  install_fake_stack();
  script.detected = utils::fail(ProxyError::protocol_detection_failed());
  LogCapture logs;
  run_task();
  EXPECT_EQ(hooks->count(), 0u);
  EXPECT_TRUE(script.served.empty());
  EXPECT_EQ(count("unknown"), 1u);
  EXPECT_EQ(metrics->snapshot().active_connections, 0u);
  const auto lines = logs.lines();
  const std::vector<std::string> expected = {
      "WARNING vantrel_core::layer::processing::handler: [DETECT-ERR] Protocol detection failed | "
      "addr=127.0.0.1:50123 | error=Protocol detection failed",
      "ERROR vantrel_core::proxy_manager: [CONN-ERR] 连接处理失败 | addr=127.0.0.1:50123 | error=Protocol "
      "detection failed",
  };
  EXPECT_EQ(lines, expected) << logs.joined();
}

TEST_F(HandlerTest, AStreamAlreadyTakenEndsBeforeDetection) {
  install_fake_stack();
  ProxyContext ctx = context();
  ctx.connection.stream.reset();
  auto result = handle(std::move(ctx));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ProxyError::internal("TCP stream already consumed or missing"));
  EXPECT_FALSE(script.stream_at_detection);
  EXPECT_EQ(hooks->count(), 0u);
  EXPECT_EQ(metrics->snapshot().total_connections, 0u);
}

TEST_F(HandlerTest, TheClientStreamIsTakenOnce) {
  ConnectionContext c = connection();
  auto first = take_client_stream(c);
  ASSERT_TRUE(first);
  EXPECT_FALSE(c.stream.has_value());
  auto second = take_client_stream(c);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), utils::ProxyError::Kind::Internal);
  EXPECT_EQ(second.error().to_string(), "Internal error: TCP stream missing in ProxyContext");
}

}  // namespace
}  // namespace vantrel::core
