// The HTTPS engine's entry over the in-memory duplex: what the ClientHello
// decides before any session (no name, no hello, a silent client), a
// bypassed name tunnelled untouched with nothing recorded, and the tunnel a
// refused gate records, where the client gets only the destination's bytes.
// A server name holding ':' is its own authority, which lets these name a
// loopback destination on a port of the test's own.
#include "protocols/engines/https/engine.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/manager.hpp"
#include "crypto/tests/crypto_test_support.hpp"
#include "net/downstream.hpp"
#include "protocols/stack.hpp"
#include "rules/bypass.hpp"
#include "support/async_test.hpp"
#include "support/client_hello_bytes.hpp"
#include "support/fake_trust_store.hpp"
#include "support/log_capture.hpp"
#include "support/pong_origin.hpp"
#include "support/recording_hooks.hpp"
#include "support/stream_reading.hpp"

namespace vantrel::protocols::https {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::client_hello;
using testing_support::HookOp;
using testing_support::RecordingHooks;
using utils::Awaitable;
using utils::Result;

struct EntrySetup {
  rules::BypassMode bypass = rules::BypassMode::Disabled{};
  std::chrono::milliseconds hello_limit{10s};
  // A trusted root and interception on: the gate allows.
  bool intercept = false;
  net::DownstreamHandle downstream_proxy{};
};

struct Outcome {
  Result<core::CompletedSessions> result;
  // Everything the client read, to the end.
  Result<std::string> seen;
};

class HttpsEngineTest : public ::testing::Test {
 protected:
  core::ProxyContext context(const EntrySetup& setup) {
    core::ProxyContext c;
    c.connection.connection_id = "conn-7";
    c.connection.client_addr = core::SocketAddr{"127.0.0.1", 50000};
    // No certificate manager and interception off: the gate refuses.
    c.connection.enable_mitm = false;
    c.routing.bypass_mode = rules::BypassState::make(setup.bypass);
    c.routing.downstream_mode = rules::BypassState::make();
    c.routing.local_destinations_allowed = true;
    c.routing.downstream_proxy = setup.downstream_proxy;
    c.hooks.hooks = hooks;
    if (setup.intercept) {
      folders.home = home.path();
      auto made = crypto::CertificateManager::create(folders, store);
      EXPECT_TRUE(made.has_value()) << made.error();
      if (made) {
        store->trust(made->root_ca_pem());
        c.connection.cert_manager = std::make_shared<const crypto::CertificateManager>(std::move(*made));
      }
      c.connection.enable_mitm = true;
    }
    return c;
  }

  // The client sends `sent` (then half-closes unless `silent`) and reads to
  // the end, beside the engine.
  Outcome serve(const EntrySetup& setup, std::string sent, bool silent = false) {
    auto [client, engine_side] = utils::make_duplex(io.get_executor());
    core::ProxyContext c = context(setup);
    c.connection.stream = std::move(engine_side);
    HttpsEngine engine;
    engine.options.hello_limit = setup.hello_limit;
    auto play = [](utils::EngineStream& peer, std::string bytes, bool keep_open) -> Awaitable<Result<std::string>> {
      if (!bytes.empty()) (void)co_await peer.write_all(std::string_view(bytes));
      if (!keep_open) (void)co_await peer.shutdown_write();
      co_return co_await test::read_to_end(peer);
    };
    auto both = [&]() -> Awaitable<std::tuple<Result<core::CompletedSessions>, Result<std::string>>> {
      co_return co_await (HttpsEngine::handle_connection(engine, c) && play(*client, std::move(sent), silent));
    };
    auto [result, seen] = test::run_until_done(io, both());
    return Outcome{std::move(result), std::move(seen)};
  }

  asio::io_context io;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  crypto::testing::TempDir home;
  crypto::testing::FakeFolders folders;
  std::shared_ptr<testing_support::FakeTrustStore> store = std::make_shared<testing_support::FakeTrustStore>();
};

TEST_F(HttpsEngineTest, AClientHelloThatNamesNoHostEndsBeforeAnySession) {
  struct Case {
    std::string name;
    std::string sent;
    bool silent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no server name", client_hello(std::nullopt), false, "No SNI in ClientHello"},
      {"not a ClientHello", "\x16\x03\x01\x00\x05hello", false, "ClientHello"},
      {"a client that sends nothing", "", true, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = std::make_shared<RecordingHooks>();
    testing_support::LogCapture logs;
    auto out = serve(EntrySetup{.hello_limit = 100ms}, c.sent, c.silent);
    ASSERT_FALSE(out.result);
    EXPECT_NE(out.result.error().to_string().find(c.error), std::string::npos) << out.result.error();
    EXPECT_EQ(out.seen.value_or("?"), "");
    EXPECT_EQ(hooks->count(), 0u);
  }
  // The stack hands a direct TLS client to this engine.
  hooks = std::make_shared<RecordingHooks>();
  auto [client, engine_side] = utils::make_duplex(io.get_executor());
  core::ProxyContext c = context(EntrySetup{});
  c.connection.stream = std::move(engine_side);
  ASSERT_TRUE(test::run_until_done(io, client->write_all(client_hello(std::nullopt))));
  DefaultProtocolStack stack;
  auto served = test::run_until_done(io, stack.serve_https(c));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), utils::ProxyError::tls_handshake_failed("No SNI in ClientHello"));
}

TEST_F(HttpsEngineTest, ABypassedNameIsTunnelledUntouchedWithNothingRecorded) {
  test::PongOrigin origin(io, "127.0.0.1");
  const std::string name = fmt::format("127.0.0.1:{}", origin.port());
  testing_support::LogCapture logs("vantrel_protocols=info");
  const std::string hello = client_hello(name);
  auto out = serve(EntrySetup{.bypass = rules::BypassMode::Blacklist{{{rules::DomainPattern::exact(name)}}}},
                   hello + "ping");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_TRUE(out.result->empty());
  EXPECT_EQ(out.seen.value_or("?"), "pong:" + hello + "ping");
  EXPECT_EQ(hooks->count(), 0u);
  EXPECT_EQ(origin.accepted(), 1);
  EXPECT_TRUE(logs.contains(fmt::format("[conn-7][BYPASS] 域名绕过 | domain={}", name))) << logs.joined();
}

TEST_F(HttpsEngineTest, ARefusedGateTunnelsRawAndRecordsTheTunnelAsTheConnectionSession) {
  test::PongOrigin origin(io, "127.0.0.1");
  const std::string name = fmt::format("127.0.0.1:{}", origin.port());
  testing_support::LogCapture logs("vantrel_protocols=info");
  const std::string hello = client_hello(name);
  auto out = serve(EntrySetup{}, hello + "ping");
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.result->size(), 1u);
  // Nothing of the proxy's own reaches the client: no CONNECT answer.
  EXPECT_EQ(out.seen.value_or("?"), "pong:" + hello + "ping");
  EXPECT_EQ(hooks->ops(), (std::vector<HookOp>{HookOp::SessionStarted, HookOp::UpstreamTiming,
                                               HookOp::ServerConnected, HookOp::ResponseReceived,
                                               HookOp::ResponseTiming, HookOp::DataTransferred,
                                               HookOp::SessionCompleted}));
  const auto started = hooks->find(HookOp::SessionStarted);
  EXPECT_EQ(started->session->protocol, "CONNECT");
  EXPECT_EQ(started->session->method, "CONNECT");
  EXPECT_EQ(started->session->url, "https://" + name);
  EXPECT_EQ(started->session->server_addr, name);
  EXPECT_EQ(started->session->phase, core::SessionPhase::HttpRequest);
  const auto done = hooks->find(HookOp::SessionCompleted);
  EXPECT_EQ(done->completion->protocol, "HTTPS");
  EXPECT_EQ(done->completion->status_code, std::optional<std::uint16_t>(200));
  EXPECT_EQ(done->completion->status_message, "Connection Established");
  EXPECT_EQ(done->completion->url, "https://" + name);
  EXPECT_EQ(done->completion->request_headers, std::nullopt);
  EXPECT_EQ(done->completion->response_headers, std::optional<core::HeaderMap>(core::HeaderMap{}));
  ASSERT_TRUE(done->completion->response_ssl.has_value());
  EXPECT_EQ(done->completion->response_ssl->reason, core::SslInterceptReason::DomainNotEnabled);
  EXPECT_EQ(done->completion->response_ssl->client_scope, core::SslClientScope::Local);
  EXPECT_TRUE(logs.contains(fmt::format("[conn-7][MITM] 跳过 MITM | domain={} reason=mitm_disabled", name)))
      << logs.joined();
}

TEST_F(HttpsEngineTest, AnAllowedGateReportsTheDownstreamProxyAndCompletesTheSessionWhenTheHandshakeFails) {
  rules::DownstreamConfig config;
  config.proxy_type = rules::ProxyType::Socks5;
  config.host = "127.0.0.1";
  config.port = 1080;
  config.auth = rules::ProxyAuth{"user", "secret"};
  config.enabled = true;
  auto built = net::build_downstream_proxy(config);
  ASSERT_TRUE(built) << built.error();
  // A ClientHello that names its host but is no handshake OpenSSL accepts.
  auto out = serve(EntrySetup{.intercept = true,
                              .downstream_proxy = std::make_shared<const net::DownstreamPair>(std::move(*built))},
                   client_hello("shop.example"));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.seen.value_or("?").find("HTTP/"), std::string::npos);
  EXPECT_EQ(hooks->ops(), (std::vector<HookOp>{HookOp::SessionStarted, HookOp::ProxySelected, HookOp::MitmCertReady,
                                               HookOp::TlsHandshakeStart, HookOp::TlsHandshakeFailed,
                                               HookOp::SessionCompleted}));
  const auto selected = hooks->find(HookOp::ProxySelected);
  EXPECT_EQ(selected->proxy, (core::ProxyInfo{.proxy_type = "Socks5",
                                              .address = "127.0.0.1:1080",
                                              .auth = "basic",
                                              .config_name = std::nullopt,
                                              .config_id = std::nullopt,
                                              .insecure = false}));
  const auto started = hooks->find(HookOp::SessionStarted);
  EXPECT_EQ(started->session->url, "https://shop.example");
  EXPECT_EQ(started->session->server_addr, "shop.example:443");
  const auto done = hooks->find(HookOp::SessionCompleted);
  EXPECT_EQ(done->completion->protocol, "HTTPS");
  EXPECT_EQ(done->completion->method, "CONNECT");
  EXPECT_EQ(done->completion->server_addr, "shop.example:443");
  // Recorded by the name the client asked for, as its session started.
  EXPECT_EQ(done->completion->url, "https://shop.example");
  EXPECT_TRUE(done->completion->error);
  EXPECT_EQ(done->completion->status_code, std::nullopt);
}

}  // namespace
}  // namespace vantrel::protocols::https
