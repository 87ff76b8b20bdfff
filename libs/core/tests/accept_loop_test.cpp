#include "core/accept_loop.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config_store.hpp"
#include "core/protocol/protocol_stack.hpp"
#include "core/proxy_context.hpp"
#include "core/settings_source.hpp"
#include "core/status_page.hpp"
#include "net/downstream.hpp"
#include "rules/bypass.hpp"
#include "support/log_capture.hpp"
#include "support/recording_hooks.hpp"
#include "support/fake_resolver.hpp"
#include "support/test_protocol_stack.hpp"
#include "utils/runtime.hpp"

namespace vantrel::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::HookOp;
using testing_support::LogCapture;
using testing_support::RecordingHooks;

constexpr std::string_view kEngineReply = "ENGINE";

// What the engine found in one connection's context.
struct Seen {
  std::string first_bytes;
  SocketAddr client;
  bool enable_mitm = false;
  std::optional<rules::BypassMode> bypass_mode;
  std::optional<rules::BypassMode> downstream_mode;
  const rules::BypassState* bypass_holder = nullptr;
  const rules::BypassState* downstream_holder = nullptr;
  net::DownstreamHandle downstream_proxy;
  std::uint64_t request_threshold = 0;
  std::uint64_t response_threshold = 0;
  bool capture_full_body = false;
  bool local_destinations_allowed = false;
  std::string dns_environment;
  rules::RateLimitStoreConfig rate_limits;
  const dns::Resolver* resolver = nullptr;
  // The connection's coroutine runs on one io context of the runtime, which
  // one thread runs (so nothing of the connection runs beside it), and on
  // which thread.
  bool pinned = false;
  std::thread::id thread;
};

// Every connection is HTTP/1 to it; the engine reads the head (or up to the
// client's end), notes what it was given and answers kEngineReply. A head
// with a line "X-Engaged: 1" counts as finished from that line on, as a real
// engine's would once its head is read: the connection may then wait for
// the empty line without being let go for a newcomer.
class ProbeStack final : public ProtocolStack {
 public:
  utils::Awaitable<utils::Result<DetectedProtocol>> detect_protocol(utils::EngineStream&) override {
    co_return DetectedProtocol::Http1;
  }
  utils::Awaitable<utils::Result<CompletedSessions>> serve_http1(ProxyContext& context) override {
    utils::BoxedStream stream = std::move(*context.connection.stream);
    context.connection.stream.reset();
    Seen seen;
    std::uint8_t buf[1024];
    while (seen.first_bytes.find("\r\n\r\n") == std::string::npos && seen.first_bytes.size() < 8192) {
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0) break;
      seen.first_bytes.append(reinterpret_cast<const char*>(buf), *n);
      if (seen.first_bytes.find("\r\nX-Engaged: 1\r\n") != std::string::npos) mark_engaged(context.connection);
    }
    const RoutingContext& r = context.routing;
    seen.client = context.connection.client_addr;
    seen.enable_mitm = context.connection.enable_mitm;
    if (r.bypass_mode) seen.bypass_mode = rules::bypass_mode_snapshot(*r.bypass_mode);
    if (r.downstream_mode) seen.downstream_mode = rules::bypass_mode_snapshot(*r.downstream_mode);
    seen.bypass_holder = r.bypass_mode.get();
    seen.downstream_holder = r.downstream_mode.get();
    seen.downstream_proxy = r.downstream_proxy;
    seen.request_threshold = r.request_body_threshold_bytes;
    seen.response_threshold = r.response_body_threshold_bytes;
    seen.capture_full_body = r.capture_full_body_enabled;
    seen.local_destinations_allowed = r.local_destinations_allowed;
    seen.dns_environment = r.dns_configs->default_environment;
    seen.rate_limits = r.rate_limits;
    seen.resolver = r.resolver.get();
    const auto executor = co_await asio::this_coro::executor;
    const auto* io = executor.target<asio::io_context::executor_type>();
    seen.pinned = io != nullptr && io->running_in_this_thread() && utils::Runtime::current() != nullptr;
    seen.thread = std::this_thread::get_id();
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    }
    auto written = co_await stream->write_all(kEngineReply);
    (void)written;
    co_return CompletedSessions{};
  }
  utils::Awaitable<utils::Result<CompletedSessions>> serve_https(ProxyContext&) override {
    co_return CompletedSessions{};
  }
  utils::Awaitable<utils::Result<CompletedSessions>> serve_socks5(ProxyContext&, std::string) override {
    co_return CompletedSessions{};
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// A blocking client socket whose reads give up after a few seconds, so a hang
// fails the test instead of stopping it.
class Client {
 public:
  Client(const asio::ip::address& address, std::uint16_t port) : Client(address) { connect(port); }
  // Not connected yet: the descriptor is taken now, the connection made later.
  explicit Client(const asio::ip::address& address) : address_(address) {
    fd_ = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void connect(std::uint16_t port) {
    const tcp::endpoint ep(address_, port);
    if (fd_ >= 0 && ::connect(fd_, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      connect_errno_ = errno;
      close();
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int connect_errno() const { return connect_errno_; }
  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything up to the server's end of stream (or the read time limit).
  std::string read_to_end() {
    std::string out;
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The server ended the connection without a byte (not the read time limit).
  bool ended_unanswered() {
    char buf[64];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  asio::ip::address address_;
  int fd_ = -1;
  int connect_errno_ = 0;
};

// The process's open descriptors, each with what it refers to ("socket:[...]",
// a path); the listing's own descriptor is among them.
// A descriptor that another thread closes while the folder is read is left
// out: it was on its way out, not left open.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) open.emplace(std::stoi(entry.path().filename().string()), target.string());
  }
  return open;
}

// The descriptors only one of the two listings has, for a failure message.
std::string descriptor_difference(const std::map<int, std::string>& before, const std::map<int, std::string>& after) {
  std::string out;
  for (const auto& [fd, target] : before) {
    const auto it = after.find(fd);
    if (it == after.end() || it->second != target) out += " closed " + std::to_string(fd) + "=" + target;
  }
  for (const auto& [fd, target] : after) {
    const auto it = before.find(fd);
    if (it == before.end() || it->second != target) out += " opened " + std::to_string(fd) + "=" + target;
  }
  return out;
}

const asio::ip::address kV4Loopback = asio::ip::make_address("127.0.0.1");

class AcceptLoopTest : public ::testing::Test {
 protected:
  AcceptLoopTest() : stack_guard(stack) {}
  ~AcceptLoopTest() override {
    stop();
    runtime.reset();
  }

  AcceptLoopServices services() {
    AcceptLoopServices s;
    s.config = std::make_shared<LiveProxyConfig>(ProxyConfig{});
    s.bypass_mode = rules::BypassState::make();
    s.downstream_mode = rules::BypassState::make();
    s.downstream_proxy = std::make_shared<LiveDownstreamProxy>(nullptr);
    s.session_hooks = hooks;
    s.metrics = std::make_shared<metrics::Metrics>();
    s.paused = std::make_shared<std::atomic<bool>>(false);
    return s;
  }

  void start(AcceptLoopServices s, const asio::ip::address& bind = kV4Loopback) {
    tcp::acceptor acceptor(runtime->executor());
    const tcp::endpoint ep(bind, 0);
    acceptor.open(ep.protocol());
    if (bind.is_v6()) acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    auto [tx, rx] = utils::broadcast::channel<ShutdownSignal>(1);
    shutdown = std::move(tx);
    loop_done = asio::co_spawn(runtime->executor(), accept_loop(std::move(acceptor), std::move(rx), std::move(s)),
                               asio::use_future);
  }

  // True when the loop had ended within the limit.
  bool stop(std::chrono::milliseconds limit = 5000ms) {
    if (!loop_done.valid()) return true;
    if (shutdown) (void)shutdown->send(ShutdownSignal{});
    const bool ended = loop_done.wait_for(limit) == std::future_status::ready;
    if (ended) loop_done.get();
    shutdown.reset();
    return ended;
  }

  // The full answer to one request from a loopback client.
  std::string exchange(std::string_view request, const asio::ip::address& to = kV4Loopback) {
    Client client(to, port);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.read_to_end();
  }

  std::shared_ptr<ProbeStack> stack = std::make_shared<ProbeStack>();
  testing_support::ScopedTestStack stack_guard;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::optional<utils::Runtime> runtime{std::in_place, utils::RuntimeOptions{2, 2}};
  std::optional<ShutdownSender> shutdown;
  std::future<void> loop_done;
  std::uint16_t port = 0;
};

TEST_F(AcceptLoopTest, AnswersRequestsForItselfAndHandsOnTheRest) {
  start(services());
  const std::string p = std::to_string(port);
  struct Case {
    std::string head;  // the request line and headers, without the final blank line
    bool status_page;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost:" + p, true},
      {"GET /ssl HTTP/1.1\r\nHost: localhost:" + p, false},
      {"GET /ssl?x=1 HTTP/1.1\r\nHost: localhost:" + p, false},
      {"GET /a/ssl HTTP/1.1\r\nHost: localhost:" + p, false},
      {"GET /ssl/ca.crt HTTP/1.1\r\nHost: localhost:" + p, false},
      {"GET / HTTP/1.1\r\nHost: [::]:" + p, true},
      {"GET / HTTP/1.1\r\nHost: 0.0.0.0:" + p, true},
      {"GET / HTTP/1.1\r\nHost: ::1:" + p, true},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p, true},
      {"GET / HTTP/1.1\r\nHost: localhost:+" + p, true},
      {"GET / HTTP/1.1\r\nHost: [::1]:" + p, false},
      {"GET / HTTP/1.1\r\nHost: LOCALHOST:" + p, false},
      {"GET / HTTP/1.1\r\nHost: localhost", false},
      {"GET / HTTP/1.1\r\nHOST:   localhost:" + p + "  ", true},
      {"GET / HTTP/1.1\r\nHost : localhost:" + p, false},
      {"GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\nHost: example.com", true},
      {"GET / HTTP/1.1\r\nHost: example.com\r\nHost: localhost:" + p, false},
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com", false},
  };
  std::size_t handed_on = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string request = c.head + "\r\n\r\n";
    const std::string answer = exchange(request);
    if (c.status_page) {
      EXPECT_EQ(answer, STATUS_PAGE);
      continue;
    }
    EXPECT_EQ(answer, kEngineReply);
    ++handed_on;
    // The check consumed nothing: the engine reads the request from its first byte.
    const auto seen = stack->seen();
    ASSERT_EQ(seen.size(), handed_on);
    EXPECT_EQ(seen.back().first_bytes, request);
  }
  // A status-page answer involves no hooks at all.
  ASSERT_TRUE(hooks->wait_for(HookOp::ConnectionClosed, handed_on));
  EXPECT_EQ(hooks->count(HookOp::ConnectionAccepted), handed_on);
}

// The services object decides what a connection gets: the document's settings
// as its source has them, the resolver, the stack; and it runs pinned to one
// io thread, the next connection on the next one.
TEST_F(AcceptLoopTest, AConnectionIsServedFromTheServicesObject) {
  auto shared = std::make_shared<Services>();
  shared->settings = std::make_shared<SettingsSource>();
  VantrelDatStore document;
  document.dns_configs.default_environment = "staging";
  document.rate_limits.request_speed = rules::SpeedLimitConfig{128, std::nullopt};
  shared->settings->publish(document);
  shared->resolver = std::make_shared<test::FakeResolver>();
  auto own_stack = std::make_shared<ProbeStack>();
  shared->protocol_stack = own_stack;
  AcceptLoopServices s = services();
  s.shared = shared;
  start(std::move(s));

  EXPECT_EQ(exchange("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"), kEngineReply);
  EXPECT_TRUE(stack->seen().empty());  // the installed stack is not asked
  const auto seen = own_stack->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dns_environment, "staging");
  EXPECT_EQ(seen[0].rate_limits, document.rate_limits);
  EXPECT_EQ(seen[0].resolver, shared->resolver.get());
  EXPECT_TRUE(seen[0].pinned);

  // A later document reaches the next connection.
  document.dns_configs.default_environment = "dev";
  shared->settings->publish(document);
  EXPECT_EQ(exchange("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"), kEngineReply);
  ASSERT_EQ(own_stack->seen().size(), 2u);
  EXPECT_EQ(own_stack->seen()[1].dns_environment, "dev");
  EXPECT_TRUE(own_stack->seen()[1].pinned);
  EXPECT_NE(own_stack->seen()[1].thread, seen[0].thread) << "two io threads, taken in turn";
}

TEST_F(AcceptLoopTest, LoopbackClientsOfEveryFamilyAreLocal) {
  struct Case {
    const char* bind;
    const char* connect;
    const char* client_ip;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", "::1"},
      // A dual-stack listener sees an IPv4 client as an IPv4-mapped address.
      {"::", "127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    stack = std::make_shared<ProbeStack>();
    testing_support::ScopedTestStack guard(stack);
    start(services(), asio::ip::make_address(c.bind));
    const auto to = asio::ip::make_address(c.connect);
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", to), STATUS_PAGE);
    EXPECT_EQ(exchange("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", to), kEngineReply);
    const auto seen = stack->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].local_destinations_allowed);
    EXPECT_EQ(seen[0].client.ip, c.client_ip);
    ASSERT_TRUE(stop());
  }
}

TEST_F(AcceptLoopTest, ASilentLocalClientDoesNotHoldUpOthers) {
  start(services());
  Client silent(kV4Loopback, port);
  ASSERT_TRUE(silent.connected());
  // Answered while the silent one is still waiting for its first bytes.
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n"), STATUS_PAGE);
  EXPECT_EQ(hooks->count(HookOp::ConnectionAccepted), 0u);
  // Closing without a byte: the peek sees the end and the connection goes to its task.
  silent.close();
  ASSERT_TRUE(hooks->wait_for(HookOp::ConnectionClosed));
  const auto seen = stack->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first_bytes, "");
  EXPECT_EQ(seen[0].client.ip, "127.0.0.1");
}

// A local client silent past the look's time limit goes to its task all the
// same, and what it sends later reaches the engine whole: the limit ended the
// look, not the connection.
TEST_F(AcceptLoopTest, ALocalClientSilentPastTheLookIsServedWhenItSpeaks) {
  start(services());
  Client late(kV4Loopback, port);
  ASSERT_TRUE(late.connected());
  ASSERT_TRUE(hooks->wait_for(HookOp::ConnectionAccepted));
  // A request for the status page, but too late for the look: the engine gets it.
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  late.send(request);
  EXPECT_EQ(late.read_to_end(), kEngineReply);
  const auto seen = stack->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first_bytes, request);
}

TEST_F(AcceptLoopTest, EachConnectionGetsTheSettingsOfItsArrivalOrThePausedDefaults) {
  AcceptLoopServices s = services();
  s.config->value.enable_mitm = true;
  s.config->value.request_body_threshold_bytes = 1234;
  s.config->value.response_body_threshold_bytes = 5678;
  s.config->value.capture_full_body_enabled = true;
  const std::vector<rules::DomainPattern> a_test{rules::DomainPattern{rules::domain_pattern::Exact{{"a.test"}}}};
  const std::vector<rules::DomainPattern> b_test{rules::DomainPattern{rules::domain_pattern::Exact{{"b.test"}}}};
  rules::BypassMode::Blacklist blacklist;
  blacklist.value = a_test;
  rules::BypassMode::Whitelist whitelist;
  whitelist.value = b_test;
  const rules::BypassMode bypass{blacklist};
  const rules::BypassMode downstream{whitelist};
  rules::set_bypass_mode(*s.bypass_mode, bypass);
  rules::set_bypass_mode(*s.downstream_mode, downstream);
  rules::DownstreamConfig proxy_config;
  proxy_config.host = "10.0.0.1";
  proxy_config.port = 3128;
  proxy_config.enabled = true;
  auto pair = net::build_downstream_proxy(proxy_config);
  ASSERT_TRUE(pair.has_value());
  s.downstream_proxy->proxy = std::make_shared<const net::DownstreamPair>(std::move(*pair));
  const AcceptLoopServices manager = s;
  start(std::move(s));

  const rules::BypassMode empty_whitelist{rules::BypassMode::Whitelist{}};
  for (const bool paused : {false, true, false}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    manager.paused->store(paused);
    ASSERT_EQ(exchange("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"), kEngineReply);
    const Seen seen = stack->seen().back();
    // Fresh holders either way: a later change of the manager's lists never reaches this connection.
    EXPECT_NE(seen.bypass_holder, manager.bypass_mode.get());
    EXPECT_NE(seen.downstream_holder, manager.downstream_mode.get());
    EXPECT_TRUE(seen.local_destinations_allowed);
    if (paused) {
      EXPECT_FALSE(seen.enable_mitm);
      EXPECT_EQ(seen.request_threshold, kPausedBodyThresholdBytes);
      EXPECT_EQ(seen.response_threshold, kPausedBodyThresholdBytes);
      EXPECT_FALSE(seen.capture_full_body);
      EXPECT_EQ(seen.bypass_mode, empty_whitelist);
      EXPECT_EQ(seen.downstream_mode, empty_whitelist);
      EXPECT_EQ(seen.downstream_proxy, nullptr);
    } else {
      EXPECT_TRUE(seen.enable_mitm);
      EXPECT_EQ(seen.request_threshold, 1234u);
      EXPECT_EQ(seen.response_threshold, 5678u);
      EXPECT_TRUE(seen.capture_full_body);
      EXPECT_EQ(seen.bypass_mode, bypass);
      EXPECT_EQ(seen.downstream_mode, downstream);
      EXPECT_EQ(seen.downstream_proxy, manager.downstream_proxy->proxy);
    }
  }
}

TEST_F(AcceptLoopTest, ShutdownClosesTheListenerAndSpawnedConnectionsRunOn) {
  enum class Ending { Signal, SendersGone };
  for (const Ending ending : {Ending::Signal, Ending::SendersGone}) {
    SCOPED_TRACE(ending == Ending::Signal ? "signal" : "senders gone");
    hooks = std::make_shared<RecordingHooks>();
    LogCapture logs("vantrel_core::proxy_manager=info");
    start(services());
    Client running(kV4Loopback, port);
    ASSERT_TRUE(running.connected());
    running.send("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n");
    ASSERT_TRUE(hooks->wait_for(HookOp::ConnectionAccepted));

    if (ending == Ending::Signal) {
      ASSERT_TRUE(stop());
    } else {
      shutdown.reset();
      ASSERT_EQ(loop_done.wait_for(5s), std::future_status::ready);
      loop_done.get();
    }
    const auto lines = logs.messages("vantrel_core::proxy_manager");
    const std::vector<std::string> expected{"[SHUTDOWN] 接受循环收到关闭信号", "[SHUTDOWN] 接受循环已终止"};
    EXPECT_EQ(lines, expected);

    Client late(kV4Loopback, port);
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(late.connect_errno(), ECONNREFUSED);

    running.send("\r\n");
    EXPECT_EQ(running.read_to_end(), kEngineReply);
    EXPECT_TRUE(hooks->wait_for(HookOp::ConnectionClosed));
  }
}

TEST_F(AcceptLoopTest, ConnectionsOpenedAndDroppedLeaveNoDescriptorBehind) {
  start(services());
  const auto before = open_descriptors();
  constexpr std::size_t kConnections = 2000;
  constexpr std::size_t kBatch = 50;
  for (std::size_t done = 0; done < kConnections; done += kBatch) {
    std::vector<std::unique_ptr<Client>> batch;
    for (std::size_t i = 0; i < kBatch; ++i) {
      batch.push_back(std::make_unique<Client>(kV4Loopback, port));
      ASSERT_TRUE(batch.back()->connected());
      // Half of them say something first.
      if (i % 2 == 0) batch.back()->send("GET http://example.com/ HTTP/1.1\r\n");
    }
  }
  ASSERT_TRUE(hooks->wait_for(HookOp::ConnectionClosed, kConnections, 20s));
  // The socket closes as the finished task lets go of it, just after the hook.
  // Fewer than before is no leak: a descriptor of another part of the process
  // (a resolver's, the log's) may have been open for a moment when it was counted.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (open_descriptors().size() > before.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const auto after = open_descriptors();
  EXPECT_LE(after.size(), before.size()) << descriptor_difference(before, after);
}

TEST_F(AcceptLoopTest, PastTheConnectionLimitNewClientsAreRefusedAndTheOpenOnesServed) {
  LogCapture logs("vantrel_core::proxy_manager=warn");
  AcceptLoopServices s = services();
  s.max_connections = 2;
  start(std::move(s));
  Client first(kV4Loopback, port);
  Client second(kV4Loopback, port);
  first.send("GET http://example.com/ HTTP/1.1\r\nX-Engaged: 1\r\n");
  second.send("GET http://example.com/ HTTP/1.1\r\nX-Engaged: 1\r\n");
  ASSERT_TRUE(hooks->wait_for(HookOp::ConnectionAccepted, 2));
  for (int i = 0; i < 3; ++i) {
    Client refused(kV4Loopback, port);
    ASSERT_TRUE(refused.connected());
    refused.send("GET http://example.com/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.read_to_end(), "") << "closed at once, unserved";
  }
  EXPECT_EQ(logs.count_containing("[ACCEPT] 2 connections open, refusing new ones until some close"), 1u)
      << logs.joined();
  // The open ones are served on; once one ends there is room again.
  first.send("\r\n");
  EXPECT_EQ(first.read_to_end(), kEngineReply);
  ASSERT_TRUE(hooks->wait_for(HookOp::ConnectionClosed));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string served;
  while (served.empty() && std::chrono::steady_clock::now() < deadline) {
    served = exchange("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
  }
  EXPECT_EQ(served, kEngineReply);
  second.send("\r\n");
  EXPECT_EQ(second.read_to_end(), kEngineReply);
}

// Silent or trickling clients at the cap: the oldest of those that have not
// finished a head goes for each newcomer, which is served; one that has
// finished its head stays.
TEST_F(AcceptLoopTest, AtTheConnectionLimitTheOldestUnfinishedHeadsGoForNewClients) {
  AcceptLoopServices s = services();
  s.max_connections = 4;
  start(std::move(s));
  Client working(kV4Loopback, port);
  working.send("GET http://example.com/ HTTP/1.1\r\nX-Engaged: 1\r\n");
  ASSERT_TRUE(hooks->wait_for(HookOp::ConnectionAccepted, 1));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(kV4Loopback, port));
    ASSERT_TRUE(idle.back()->connected());
    // A head that never ends (a silent client is held by the status-page
    // peek before it is counted, and goes the same way).
    idle.back()->send("GET http://example.com/ HTTP/1.1\r\nX-Slow: 1\r\n");
    ASSERT_TRUE(hooks->wait_for(HookOp::ConnectionAccepted, 2 + i));
  }
  EXPECT_EQ(exchange("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"), kEngineReply);
  // The oldest unfinished one was shut down for it: closed, unanswered.
  EXPECT_TRUE(idle[0]->ended_unanswered());
  // The younger idle ones and the working one were kept.
  for (int i = 1; i < 3; ++i) {
    idle[i]->send("\r\n");
    EXPECT_EQ(idle[i]->read_to_end(), kEngineReply) << "idle " << i;
  }
  working.send("\r\n");
  EXPECT_EQ(working.read_to_end(), kEngineReply);
}

// A writer whose queue is full until the test opens it, keeping the wakes
// it was given as the real one does.
class FullWriter final : public StorageWriter {
 public:
  bool queue_session(std::shared_ptr<const SessionData>&, WriteOutcome&, WriterWake&) override { return true; }
  bool queue_connection(Connection&, WriteOutcome&, WriterWake&) override { return true; }
  void queue_flush(WriterWake done) override { done(); }
  bool watch_room(WriterWake& room) override {
    std::lock_guard lock(mutex_);
    ++asked_;
    if (!full_) return true;
    if (room) wakes_.push_back(std::move(room));
    return false;
  }
  void open() {
    std::vector<WriterWake> woken;
    {
      std::lock_guard lock(mutex_);
      full_ = false;
      woken.swap(wakes_);
    }
    for (auto& wake : woken) wake();
  }
  std::size_t asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  bool full_ = true;
  std::size_t asked_ = 0;
  std::vector<WriterWake> wakes_;
};

// While the writer can take no row, a new client is left in the listener's
// backlog (connected, not accepted) instead of being taken on to park beside
// the rows that wait; once it has room the client is served. A shutdown
// ends the wait at once.
TEST_F(AcceptLoopTest, WhileTheWriterIsFullNewClientsWaitInTheBacklog) {
  for (const bool open_it : {true, false}) {
    SCOPED_TRACE(open_it ? "room again" : "shutdown while full");
    hooks = std::make_shared<RecordingHooks>();
    LogCapture logs("vantrel_core::proxy_manager=info");
    auto writer = std::make_shared<FullWriter>();
    AcceptLoopServices s = services();
    s.writer = writer;
    start(std::move(s));
    Client waiting(kV4Loopback, port);
    ASSERT_TRUE(waiting.connected()) << "the kernel completes the handshake";
    waiting.send("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_FALSE(hooks->wait_for(HookOp::ConnectionAccepted, 1, 300ms)) << "accepted with the writer full";
    EXPECT_GE(writer->asked(), 1u);
    EXPECT_EQ(logs.count_containing("the recorder's writer is full, new connections wait until it has room"), 1u)
        << logs.joined();
    if (!open_it) {
      const auto began = std::chrono::steady_clock::now();
      ASSERT_TRUE(stop());
      EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
      EXPECT_FALSE(hooks->find(HookOp::ConnectionAccepted));
      continue;
    }
    writer->open();
    EXPECT_EQ(waiting.read_to_end(), kEngineReply);
    EXPECT_EQ(logs.count_containing("the recorder's writer has room again, accepting"), 1u) << logs.joined();
    ASSERT_TRUE(stop());
  }
}

TEST(ConnectionLimit, LeavesAReserveAndTwoDescriptorsAConnection) {
  EXPECT_EQ(connection_limit_for(1024), 256u);
  EXPECT_EQ(connection_limit_for(600), 150u);
  EXPECT_EQ(connection_limit_for(256), 64u);
  EXPECT_EQ(connection_limit_for(1 << 20), ((1u << 20) - 512) / 2);
  EXPECT_EQ(connection_limit_for(1), 1u);
}

// Leaves no descriptor to take, so the next accept fails with EMFILE: the
// limit goes down to the lowest free number and any hole below it is filled.
// Restores both when dropped.
class DescriptorLimit {
 public:
  DescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers_.push_back(fd);
  }
  ~DescriptorLimit() { restore(); }
  void restore() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST_F(AcceptLoopTest, OutOfDescriptorsBacksOffAndStillStopsAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors and report bogus faults without them.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizer runtime does not survive";
#endif
  LogCapture logs("vantrel_core::proxy_manager=error");
  // The back-offs the loop chose, in order; each is waited 1 ms, or until
  // shutdown once `hold` is set.
  std::mutex chosen_mutex;
  std::vector<std::chrono::milliseconds> chosen;
  std::atomic<bool> hold{false};
  AcceptLoopServices s = services();
  s.backoff_wait = [&](std::chrono::milliseconds backoff) {
    std::lock_guard lock(chosen_mutex);
    chosen.push_back(backoff);
    return hold ? std::chrono::milliseconds(std::chrono::hours(24)) : 1ms;
  };
  start(std::move(s));
  const auto backoffs = [&] {
    std::lock_guard lock(chosen_mutex);
    return chosen;
  };
  const std::string kError = "[ACCEPT-ERR] 接受连接失败 | error=Too many open files (os error 24)";
  auto wait_for_backoffs = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (backoffs().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return backoffs().size() >= n;
  };

  {
    Client waiting(kV4Loopback);  // its descriptor taken before the limit, so only the accept lacks one
    DescriptorLimit limit;
    waiting.connect(port);
    ASSERT_TRUE(waiting.connected());
    waiting.send("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
    hold = false;
    ASSERT_TRUE(wait_for_backoffs(6)) << logs.joined();
    // A pause after every failure, doubling from 100 ms up to 1 s, instead of a spin.
    const auto seen = backoffs();
    const std::vector<std::chrono::milliseconds> expected = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 6), expected);
    EXPECT_GE(logs.count_containing(kError), 6u);
    // Once descriptors are free again the waiting client is served, and the
    // next failure starts from the shortest pause again.
    limit.restore();
    EXPECT_EQ(waiting.read_to_end(), kEngineReply);
  }

  // A shutdown during a back-off ends the loop without waiting it out.
  hold = true;
  const std::size_t before = backoffs().size();
  Client waiting(kV4Loopback);
  DescriptorLimit limit;
  waiting.connect(port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(wait_for_backoffs(before + 1)) << logs.joined();
  EXPECT_EQ(backoffs()[before], 100ms);
  ASSERT_TRUE(stop());
}

}  // namespace
}  // namespace vantrel::core
