#include "support/recording_hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/async_test.hpp"

namespace vantrel::testing_support {
namespace {

namespace asio = boost::asio;
using std::chrono_literals::operator""ms;

core::SessionStartInfo start_info(std::string connection_id, core::SessionPhase phase) {
  core::SessionStartInfo info;
  info.connection_id = std::move(connection_id);
  info.protocol = "HTTP";
  info.method = "GET";
  info.url = "http://example.test/";
  info.phase = phase;
  return info;
}

// One connection with two exchanges, the way an HTTP/1 engine reports them.
asio::awaitable<void> two_exchanges(core::ProtocolHooks& hooks) {
  const metrics::Timing zero{};
  core::ConnectionAcceptInfo accepted{"TCP", "HTTP/1.1", core::SocketAddr{"127.0.0.1", 50000}};
  const std::string conn = co_await hooks.on_connection_accepted(std::move(accepted), zero);
  for (int i = 0; i < 2; ++i) {
    const std::string sid = co_await hooks.on_session_started(start_info(conn, core::SessionPhase::HttpRequest), zero);
    co_await hooks.on_upstream_timing(sid, 3, 4, std::nullopt);
    core::SocketAddr server{"::1", 8080};
    co_await hooks.on_server_connected(sid, std::move(server), std::nullopt);
    core::SessionCompleteInfo done;
    done.status_code = 200;
    auto record = co_await hooks.on_session_completed(sid, std::move(done), zero);
    EXPECT_TRUE(record && record->session_id == sid);
  }
  co_await hooks.on_connection_closed(conn, core::close_reason::Normal{});
}

TEST(RecordingHooksTest, RecordsCallsInOrderWithTheirArguments) {
  asio::io_context io;
  RecordingHooks hooks;
  test::run_until_done(io, two_exchanges(hooks));

  EXPECT_THAT(hooks.names(),
              ::testing::ElementsAre("on_connection_accepted", "on_session_started", "on_upstream_timing",
                                     "on_server_connected", "on_session_completed", "on_session_started",
                                     "on_upstream_timing", "on_server_connected", "on_session_completed",
                                     "on_connection_closed"));
  auto accepted = hooks.find(HookOp::ConnectionAccepted);
  ASSERT_TRUE(accepted && accepted->connection);
  EXPECT_EQ(accepted->id, "conn-1");
  EXPECT_EQ(accepted->connection->proxy_protocol, "HTTP/1.1");

  auto second = hooks.find(HookOp::SessionStarted, 2);
  ASSERT_TRUE(second && second->session);
  EXPECT_EQ(second->id, "sess-2");
  EXPECT_EQ(second->session->connection_id, "conn-1");

  auto timing = hooks.find(HookOp::UpstreamTiming);
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->id, "sess-1");
  EXPECT_EQ(timing->first, 3u);
  EXPECT_EQ(timing->second, 4u);
  EXPECT_FALSE(timing->dns);

  auto connected = hooks.find(HookOp::ServerConnected);
  ASSERT_TRUE(connected && connected->server_addr);
  EXPECT_EQ(connected->server_addr->to_string(), "[::1]:8080");
  EXPECT_FALSE(connected->downstream_proxy_addr);

  auto completed = hooks.find(HookOp::SessionCompleted, 2);
  ASSERT_TRUE(completed && completed->completion);
  EXPECT_EQ(completed->id, "sess-2");
  EXPECT_EQ(completed->completion->status_code, 200);

  auto closed = hooks.find(HookOp::ConnectionClosed);
  ASSERT_TRUE(closed && closed->close_reason);
  EXPECT_EQ(closed->id, "conn-1");
  EXPECT_EQ(core::close_reason_message(*closed->close_reason), "Normal");

  EXPECT_EQ(hooks.count(), 10u);
  EXPECT_EQ(hooks.count(HookOp::SessionCompleted), 2u);
  EXPECT_FALSE(hooks.find(HookOp::SessionCompleted, 3));
}

TEST(RecordingHooksTest, RecorderShapedIds) {
  asio::io_context io;
  RecordingHooks hooks(RecordingHooks::IdStyle::Recorder);
  test::run_until_done(io, two_exchanges(hooks));
  const auto conn = hooks.find(HookOp::ConnectionAccepted)->id;
  const auto s1 = hooks.find(HookOp::SessionStarted, 1)->id;
  const auto s2 = hooks.find(HookOp::SessionStarted, 2)->id;
  EXPECT_THAT(conn, ::testing::MatchesRegex("CON[0-9A-F]{32}"));
  EXPECT_THAT(s1, ::testing::MatchesRegex("SES[0-9A-F]{32}"));
  EXPECT_NE(s1, s2);
  EXPECT_EQ(hooks.find(HookOp::SessionStarted, 2)->session->connection_id, conn);
}

TEST(RecordingHooksTest, BlockingWaitSeesCallsFromAnotherThread) {
  asio::io_context io;
  RecordingHooks hooks;
  asio::co_spawn(io, two_exchanges(hooks), asio::detached);
  std::jthread runner([&io] { io.run(); });

  auto second = hooks.wait_for(HookOp::SessionCompleted, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "sess-2");
  auto last = hooks.wait_for_call(10);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->op, HookOp::ConnectionClosed);
  // A call that never comes: none once the limit passes.
  EXPECT_FALSE(hooks.wait_for(HookOp::TlsHandshakeFailed, 1, 20ms));
}

TEST(RecordingHooksTest, AsyncWaitResumesWhenTheCallArrives) {
  asio::io_context io;
  RecordingHooks hooks;
  auto test_body = [](RecordingHooks& recorder) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Registered before any call is made; the engine runs on the same thread.
    asio::co_spawn(ex, two_exchanges(recorder), asio::detached);
    auto completed = co_await recorder.async_wait_for(HookOp::SessionCompleted, 2);
    EXPECT_TRUE(completed);
    EXPECT_EQ(completed.value_or(HookCall{}).id, "sess-2");
    // Already recorded: answered at once.
    auto first = co_await recorder.async_wait_for_call(1);
    EXPECT_TRUE(first && first->op == HookOp::ConnectionAccepted);
    auto never = co_await recorder.async_wait_for(HookOp::AlpnChanged, 1, 20ms);
    EXPECT_FALSE(never);
  };
  test::run_until_done(io, test_body(hooks));
  // The timed-out waiter is gone: a later call finds nobody to wake.
  test::run_until_done(io, hooks.on_alpn_changed("sess-9", "h2"));
  EXPECT_EQ(hooks.find(HookOp::AlpnChanged)->text, "h2");
}

}  // namespace
}  // namespace vantrel::testing_support
