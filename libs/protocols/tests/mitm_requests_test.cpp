// The request loop inside an intercepted tunnel, over an in-memory client
// stream (what the client TLS accept hands it) and a real TLS origin on
// loopback: the destination connection kept for the next request, one TLS
// report per road, a dead kept connection sent to once more, and the ways a
// tunnel ends without an answer of the proxy's own.
#include "protocols/engines/http1/mitm_requests.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/upstream_tls.hpp"
#include "support/log_capture.hpp"
#include "support/program_files.hpp"
#include "support/recording_hooks.hpp"
#include "support/test_ca.hpp"
#include "support/tls_test_server.hpp"
#include "utils/io_error.hpp"
#include "utils/runtime.hpp"
#include "utils/stream.hpp"
#include "utils/timeout.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace asio = boost::asio;
using testing_support::HookOp;
using testing_support::RecordingHooks;
using utils::Awaitable;
using utils::BoxedStream;
using utils::Result;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kConnectSession = "connect-session";

// The destination connection as the loop sees it; its writes fail with a
// broken pipe once `broken` is set, as a kept connection the destination
// closed does.
class Breakable final : public utils::EngineStream {
 public:
  Breakable(BoxedStream next, std::shared_ptr<std::atomic<bool>> broken)
      : next_(std::move(next)), broken_(std::move(broken)) {}
  void close() noexcept override { next_->close(); }
  executor_type get_executor() override { return next_->get_executor(); }
  const utils::TlsDetails* tls_details() const noexcept override { return next_->tls_details(); }

 protected:
  Awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override {
    co_return co_await next_->read_some(buf);
  }
  Awaitable<Result<void>> do_write_all(std::span<const std::uint8_t> data) override {
    if (*broken_) co_return utils::fail(utils::io_error(asio::error::broken_pipe));
    co_return co_await next_->write_all(data);
  }
  Awaitable<Result<void>> do_flush() override { co_return co_await next_->flush(); }
  Awaitable<Result<void>> do_shutdown_write() override { co_return co_await next_->shutdown_write(); }

 private:
  BoxedStream next_;
  std::shared_ptr<std::atomic<bool>> broken_;
};

class MitmRequestsTest : public ::testing::Test {
 protected:
  MitmRequestsTest() {
    origin.add_fixed("/a", test::FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "alpha"});
    origin.add_fixed("/b", test::FixedResponse{201, "Created", {}, "beta"});
    auto ctx = utils::make_client_tls_context(true, origin.ca_pem());
    EXPECT_TRUE(ctx.has_value());
    client_ctx.emplace(std::move(*ctx));
  }

  // TLS towards the origin, trusting its test CA; every connection it makes
  // is breakable.
  exchange::SecureDestination secure() {
    return [this](BoxedStream tcp, std::string name) -> Awaitable<Result<exchange::SecuredDestination>> {
      ++secured;
      const auto began = std::chrono::steady_clock::now();
      auto tls = co_await net::connect_upstream_tls(std::move(tcp), std::move(name), net::UpstreamAlpn::Http11, 10s,
                                                    &*client_ctx);
      if (!tls) co_return utils::fail(std::move(tls).error());
      exchange::SecuredDestination done;
      done.handshake_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
      if (const auto* details = (*tls)->tls_details()) {
        done.server = core::TlsConnectionInfo{details->version, details->cipher, details->alpn, {}};
      }
      breakers.push_back(std::make_shared<std::atomic<bool>>(false));
      done.stream = std::make_unique<Breakable>(std::move(*tls), breakers.back());
      co_return done;
    };
  }

  core::ProxyContext context() {
    core::ProxyContext c;
    c.hooks.body_cache_dir = std::make_shared<const std::filesystem::path>(folders.root / "body_cache");
    c.connection.connection_id = "conn-9";
    c.routing.local_destinations_allowed = true;
    c.hooks.hooks = hooks;
    return c;
  }

  // A tunnel for "localhost" with no client handshake facts, run the tunnel's way.
  MitmTunnel plain_tunnel(BoxedStream served) {
    return MitmTunnel{.client = std::move(served),
                      .client_tls = {},
                      .client_handshake_ms = 0,
                      .tunnel_host = "localhost",
                      .connect_session_id = std::string(kConnectSession),
                      .secure = secure()};
  }

  // Runs the loop over the client's bytes; the client ends its side after them.
  // `tunnel_port` is the port of the tunnel's target.
  Result<core::CompletedSessions> run(std::string sent, std::uint16_t tunnel_port = 443) {
    auto [client, served] = utils::make_duplex(runtime.executor());
    auto task = [this, tunnel_port](BoxedStream client, BoxedStream served,
                                    std::string sent) -> Awaitable<Result<core::CompletedSessions>> {
      (void)co_await client->write_all(std::string_view(sent));
      (void)co_await client->shutdown_write();
      core::ProxyContext c = context();
      MitmTunnel tunnel{.client = std::move(served),
                        .client_tls = core::TlsConnectionInfo{"TLSv1_3", "TLS13_AES_128_GCM_SHA256", "http/1.1", {}},
                        .client_handshake_ms = 3,
                        .tunnel_host = "tunnel.example",
                        .default_port = tunnel_port,
                        .connect_session_id = std::string(kConnectSession),
                        .secure = secure(),
                        .options = options};
      auto ended = co_await handle_mitm_tls_requests(c, std::move(tunnel));
      // What reached the client, for the test to read.
      for (;;) {
        std::array<std::uint8_t, 4096> buf{};
        auto n = co_await client->read_some(buf);
        if (!n || *n == 0) break;
        answered.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      co_return ended;
    };
    return utils::block_on(runtime, task(std::move(client), std::move(served), std::move(sent)));
  }

  std::string get(std::string_view path, std::string_view extra = "") const {
    return fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n{}\r\n", path, origin.port(), extra);
  }

  std::size_t count_for(HookOp op, std::string_view id) const {
    std::size_t n = 0;
    for (const auto& call : hooks->calls()) n += call.op == op && call.id == id;
    return n;
  }

  testing_support::ProgramFolders folders{"mitm-requests-test"};
  test::TlsTestServer origin{{.alpn = {"http/1.1"}}};
  std::optional<asio::ssl::context> client_ctx;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  // One per destination connection made: set, its writes fail.
  std::vector<std::shared_ptr<std::atomic<bool>>> breakers;
  int secured = 0;
  std::string answered;
  // The loop's way: the tunnel's, unless a test runs the HTTPS engine's.
  exchange::ExchangeOptions options = exchange::ExchangeOptions::intercepted_tunnel();
  utils::Runtime runtime{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
};

TEST_F(MitmRequestsTest, KeptAliveRequestsShareOneDestinationConnectionAndOneTlsReport) {
  auto ended = run(get("/a") + get("/b"));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(ended->size(), 2u);
  EXPECT_NE(answered.find("HTTP/1.1 200 OK"), std::string::npos) << answered;
  EXPECT_NE(answered.find("alpha"), std::string::npos);
  EXPECT_NE(answered.find("HTTP/1.1 201 Created"), std::string::npos);
  EXPECT_EQ(origin.handshakes().size(), 1u);
  EXPECT_EQ(secured, 1);

  // Both sessions belong to the CONNECT session and carry the URL the Host names.
  const auto first = hooks->find(HookOp::SessionStarted, 1);
  const auto second = hooks->find(HookOp::SessionStarted, 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->session->protocol, "HTTPS");
  EXPECT_EQ(first->session->parent_session_id, std::string(kConnectSession));
  EXPECT_EQ(first->session->url, fmt::format("https://localhost:{}/a", origin.port()));
  EXPECT_EQ(second->session->url, fmt::format("https://localhost:{}/b", origin.port()));
  const auto done = hooks->find(HookOp::SessionCompleted, 2);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->completion->status_code, std::optional<std::uint16_t>(201));
  EXPECT_EQ(done->completion->protocol, "HTTPS");

  // One connect, told to the CONNECT session and the first request's; none for the second.
  EXPECT_EQ(count_for(HookOp::UpstreamTiming, kConnectSession), 1u);
  EXPECT_EQ(count_for(HookOp::UpstreamTiming, first->id), 1u);
  EXPECT_EQ(count_for(HookOp::UpstreamTiming, second->id), 0u);
  EXPECT_EQ(count_for(HookOp::ServerConnected, kConnectSession), 1u);
  EXPECT_EQ(count_for(HookOp::ServerConnected, second->id), 0u);
  ASSERT_EQ(hooks->count(HookOp::TlsHandshakeComplete), 1u);
  const auto report = hooks->find(HookOp::TlsHandshakeComplete);
  EXPECT_EQ(report->session_connect_id, kConnectSession);
  EXPECT_EQ(report->tls->sni, std::string("tunnel.example"));
  EXPECT_EQ(report->tls->alpn, std::string("http/1.1"));
  ASSERT_TRUE(report->tls->server.has_value());
  EXPECT_TRUE(report->tls->server->version.has_value());
  EXPECT_EQ(report->tls->handshake_duration_ms, 3 + report->tls->handshake_without_mitm_duration_ms);
}

TEST_F(MitmRequestsTest, AHostWithoutAPortGoesToTheTunnelsPortNot443) {
  auto ended = run("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n", origin.port());
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_NE(answered.find("alpha"), std::string::npos) << answered;
  const auto started = hooks->find(HookOp::SessionStarted);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->session->server_addr, fmt::format("localhost:{}", origin.port()));
}

TEST_F(MitmRequestsTest, ARequestOnAnotherRoadClosesTheKeptConnectionAndReportsTlsAgain) {
  // Both origins answer with certificates of their own CAs; the client side
  // trusts the second one's too.
  test::TlsTestServer other({.alpn = {"http/1.1"}});
  other.add_fixed("/c", test::FixedResponse{200, "OK", {}, "gamma"});
  auto both = utils::make_client_tls_context(true, origin.ca_pem() + other.ca_pem());
  ASSERT_TRUE(both.has_value());
  client_ctx.emplace(std::move(*both));
  testing_support::LogCapture logs;
  const std::string elsewhere = fmt::format("GET /c HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", other.port());
  auto ended = run(get("/a") + elsewhere + get("/b"));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->size(), 3u);
  EXPECT_NE(answered.find("gamma"), std::string::npos) << answered;
  // Each change of road connects anew and tells the CONNECT session again.
  EXPECT_EQ(secured, 3);
  EXPECT_EQ(hooks->count(HookOp::TlsHandshakeComplete), 3u);
  EXPECT_EQ(logs.count_containing("[DNS] 上游路由已变化，关闭复用连接后按最新规则重连 | target=localhost:"), 2u)
      << logs.joined();
}

TEST_F(MitmRequestsTest, AKeptConnectionThatDiedIsConnectedAndSentOnceMore) {
  // The first request goes through; then the kept connection breaks, and the
  // second request is sent again on a new one.
  origin.add_fixed("/break", test::FixedResponse{200, "OK", {}, "x"});
  testing_support::LogCapture logs;
  auto [client, served] = utils::make_duplex(runtime.executor());
  auto task = [this](BoxedStream client, BoxedStream served) -> Awaitable<Result<core::CompletedSessions>> {
    core::ProxyContext c = context();
    MitmTunnel tunnel = plain_tunnel(std::move(served));
    auto feed = [this](BoxedStream& client, std::string first, std::string second) -> Awaitable<void> {
      (void)co_await client->write_all(std::string_view(first));
      (void)co_await hooks->async_wait_for(HookOp::SessionCompleted, 1);
      *breakers.front() = true;
      (void)co_await client->write_all(std::string_view(second));
      (void)co_await client->shutdown_write();
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, feed(client, get("/a"), get("/b")), asio::detached);
    auto ended = co_await handle_mitm_tls_requests(c, std::move(tunnel));
    co_return ended;
  };
  auto ended = utils::block_on(runtime, task(std::move(client), std::move(served)));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->size(), 2u);
  EXPECT_TRUE(logs.contains("[RETRY] 上游连接疑似复用失效，重连后重试一次请求 | error=")) << logs.joined();
  EXPECT_EQ(secured, 2);
  EXPECT_EQ(hooks->find(HookOp::SessionCompleted, 2)->completion->status_code, std::optional<std::uint16_t>(201));
  // The resend connected again but the road did not change: still one report.
  EXPECT_EQ(hooks->count(HookOp::TlsHandshakeComplete), 1u);
}

TEST_F(MitmRequestsTest, AnIdleClientIsClosedAtItsLoopsHeadLimit) {
  // The HTTPS engine's loop, with a short head limit: a client that sends
  // nothing after its handshake is let go with no session, as after a
  // keep-alive wait.
  testing_support::LogCapture logs("vantrel_protocols=debug");
  auto [client, served] = utils::make_duplex(runtime.executor());
  auto task = [this](BoxedStream served) -> Awaitable<Result<core::CompletedSessions>> {
    core::ProxyContext c = context();
    MitmTunnel tunnel = plain_tunnel(std::move(served));
    tunnel.options = exchange::ExchangeOptions::https_engine();
    tunnel.head_limit = 100ms;
    co_return co_await handle_mitm_tls_requests(c, std::move(tunnel));
  };
  const auto began = std::chrono::steady_clock::now();
  auto ended = utils::block_on(runtime, task(std::move(served)));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(ended->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(hooks->count(), 0u);
  EXPECT_TRUE(logs.contains("TLS Connection conn-9 keep-alive timeout after 0 requests")) << logs.joined();
  client->close();
}

// A TLS client that ends with close_notify after its request gets the answer
// and then the proxy's own close_notify: its last read is an orderly end, not
// a truncation.
TEST_F(MitmRequestsTest, AClientsCloseNotifyIsAnsweredWithOurs) {
  const test::TestCa ca;
  const test::IssuedCert leaf = ca.issue({"tunnel.example"});
  auto server_ctx = utils::make_server_tls_context(leaf.chain_pem, leaf.key_pem);
  auto trusting = utils::make_client_tls_context(true, ca.cert_pem());
  ASSERT_TRUE(server_ctx && trusting);
  auto [client_raw, served_raw] = utils::make_duplex(runtime.executor());
  auto served = utils::TlsServerStream::create(std::move(served_raw), *server_ctx);
  auto client = utils::TlsClientStream::create(std::move(client_raw), *trusting, {"tunnel.example", {}});
  ASSERT_TRUE(served && client);

  struct Seen {
    std::string answer;
    std::optional<utils::ProxyError> last_read_error;
  };
  auto client_side = [this](utils::TlsClientStream& client) -> Awaitable<Seen> {
    Seen seen;
    (void)co_await client.write_all(std::string_view(get("/a")));
    (void)co_await hooks->async_wait_for(HookOp::SessionCompleted, 1);
    (void)co_await client.shutdown_write();
    for (;;) {
      std::array<std::uint8_t, 4096> buf{};
      auto n = co_await client.read_some(buf);
      if (!n) seen.last_read_error = n.error();
      if (!n || *n == 0) break;
      seen.answer.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return seen;
  };
  auto task = [&](utils::TlsClientStream& client,
                  std::unique_ptr<utils::TlsServerStream> served) -> Awaitable<std::tuple<Result<core::CompletedSessions>, Seen>> {
    auto [served_shaken, client_shaken] = co_await (served->handshake() && client.handshake());
    EXPECT_TRUE(served_shaken && client_shaken);
    core::ProxyContext c = context();
    co_return co_await (handle_mitm_tls_requests(c, plain_tunnel(std::move(served))) && client_side(client));
  };
  auto [ended, seen] = utils::block_on(runtime, task(**client, std::move(*served)));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->size(), 1u);
  EXPECT_NE(seen.answer.find("alpha"), std::string::npos) << seen.answer;
  EXPECT_FALSE(seen.last_read_error.has_value()) << *seen.last_read_error;
}

// A request body that stops coming ends the exchange at the loop's limit,
// recorded as a failure, and the destination's connection is let go; without
// the limit both connections would wait for ever.
TEST_F(MitmRequestsTest, AStalledRequestBodyEndsTheExchangeAtTheIdleLimit) {
  origin.add_echo("/echo");
  auto [client, served] = utils::make_duplex(runtime.executor());
  auto task = [this](BoxedStream& client, BoxedStream served) -> Awaitable<std::optional<Result<core::CompletedSessions>>> {
    (void)co_await client->write_all(std::string_view(fmt::format(
        "POST /echo HTTP/1.1\r\nHost: localhost:{}\r\nContent-Length: 10\r\n\r\nabc", origin.port())));
    core::ProxyContext c = context();
    MitmTunnel tunnel = plain_tunnel(std::move(served));
    tunnel.head_limit = 200ms;
    co_return co_await utils::with_timeout(handle_mitm_tls_requests(c, std::move(tunnel)), 10s);
  };
  const auto began = std::chrono::steady_clock::now();
  auto ended = utils::block_on(runtime, task(client, std::move(served)));
  ASSERT_TRUE(ended.has_value()) << "the loop still waits for the body";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_EQ(hooks->count(HookOp::SessionCompleted), 1u);
  EXPECT_TRUE(hooks->find(HookOp::SessionCompleted)->completion->error);
  client->close();
}

TEST_F(MitmRequestsTest, TunnelsEndWithoutAnAnswerOfTheProxysOwn) {
  struct Case {
    std::string name;
    std::string sent;
    std::string error;  // empty: the loop ends without one
    std::size_t sessions_started;
  };
  const Case cases[] = {
      {"CONNECT inside the tunnel", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n",
       "CONNECT method not supported over TLS connection", 0},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n", "缺少 Host 头", 0},
      {"the destination refuses", "GET /a HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "refused", 1},
  };
  // Without rules, the HTTPS engine's loop ends the same ways: its failure
  // answer is the rules' to give.
  for (const auto& way :
       {exchange::ExchangeOptions::intercepted_tunnel(), exchange::ExchangeOptions::https_engine()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (way.failure_response ? " (HTTPS engine)" : " (tunnel)"));
      options = way;
      hooks = std::make_shared<RecordingHooks>();
      answered.clear();
      auto ended = run(c.sent);
      ASSERT_FALSE(ended);
      EXPECT_NE(ended.error().to_string().find(c.error), std::string::npos) << ended.error();
      EXPECT_EQ(answered, "");
      EXPECT_EQ(hooks->count(HookOp::SessionStarted), c.sessions_started);
      // A session that started is completed: with no status when nothing reached the destination.
      EXPECT_EQ(hooks->count(HookOp::SessionCompleted), c.sessions_started);
      if (c.sessions_started > 0) {
        const auto done = hooks->find(HookOp::SessionCompleted);
        EXPECT_EQ(done->completion->status_code, std::nullopt);
        EXPECT_TRUE(done->completion->error);
      }
    }
    // A client that closes before its first request ended the tunnel in
    // order: no failure for the tunnel's session to carry, nothing answered.
    SCOPED_TRACE(way.failure_response ? "the client closes at once (HTTPS engine)" : "the client closes at once (tunnel)");
    options = way;
    hooks = std::make_shared<RecordingHooks>();
    answered.clear();
    auto ended = run("");
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(ended->empty());
    EXPECT_EQ(answered, "");
    EXPECT_EQ(hooks->count(HookOp::SessionStarted), 0u);
  }
}

}  // namespace
}  // namespace vantrel::protocols::http1
