// Connections per second through the accept loop: a loopback client connects,
// sends a request head and waits for the close; the loop peeks for the status
// page, takes the settings snapshot and spawns the connection's task, which
// detects the protocol and hands the connection to an engine that returns at
// once. BM_AcceptBaseline is the same client against a bare acceptor that
// closes what it accepts: what accepting costs with nothing of ours in it.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/accept_loop.hpp"
#include "core/protocol/protocol_stack.hpp"
#include "core/proxy_context.hpp"
#include "protocols/engines/transparent/detector.hpp"
#include "rules/bypass.hpp"
#include "utils/runtime.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace core = vantrel::core;
namespace utils = vantrel::utils;
namespace rules = vantrel::rules;

// Real detection, engines that return at once.
class NoopEngineStack final : public core::ProtocolStack {
 public:
  utils::Awaitable<utils::Result<core::DetectedProtocol>> detect_protocol(utils::EngineStream& stream) override {
    co_return co_await vantrel::protocols::transparent::detect_stream_protocol(stream);
  }
  utils::Awaitable<utils::Result<core::CompletedSessions>> serve_http1(core::ProxyContext&) override {
    co_return core::CompletedSessions{};
  }
  utils::Awaitable<utils::Result<core::CompletedSessions>> serve_https(core::ProxyContext&) override {
    co_return core::CompletedSessions{};
  }
  utils::Awaitable<utils::Result<core::CompletedSessions>> serve_socks5(core::ProxyContext&, std::string) override {
    co_return core::CompletedSessions{};
  }
};

// Records nothing.
class NoopHooks final : public core::ProtocolHooks {
 public:
  Awaitable<std::string> on_connection_accepted(core::ConnectionAcceptInfo, const vantrel::metrics::Timing&) override {
    co_return "conn";
  }
  Awaitable<void> on_connection_closed(std::string_view, core::CloseReason) override { co_return; }
  Awaitable<std::string> on_session_started(core::SessionStartInfo, const vantrel::metrics::Timing&) override {
    co_return "sess";
  }
  Awaitable<core::CompletedSessionRecord> on_session_completed(std::string_view, core::SessionCompleteInfo,
                                                               const vantrel::metrics::Timing&) override {
    co_return core::CompletedSessionRecord{};
  }
  Awaitable<void> on_tcp_connected(std::string_view, std::uint64_t, std::uint64_t) override { co_return; }
  Awaitable<void> on_proxy_selected(std::string_view, core::ProxyInfo) override { co_return; }
  Awaitable<void> on_tls_handshake_complete(std::string_view, std::string_view, core::TlsInfo) override { co_return; }
  Awaitable<void> on_tls_handshake_failed(std::string_view, std::string_view) override { co_return; }
  Awaitable<void> on_request_received(std::string_view, core::RequestInfo) override { co_return; }
  Awaitable<void> on_response_received(std::string_view, core::ResponseInfo) override { co_return; }
  Awaitable<void> on_data_transferred(std::string_view, std::uint64_t, std::uint64_t) override { co_return; }
  Awaitable<void> on_upstream_timing(std::string_view, std::uint64_t, std::uint64_t,
                                     std::optional<core::DnsResult>) override {
    co_return;
  }
  Awaitable<void> on_tls_handshake_start(std::string_view) override { co_return; }
  Awaitable<void> on_mitm_cert_ready(std::string_view) override { co_return; }
  Awaitable<void> on_response_timing(std::string_view, std::uint64_t, std::uint64_t) override { co_return; }
  Awaitable<void> on_server_connected(std::string_view, core::SocketAddr, std::optional<core::SocketAddr>) override {
    co_return;
  }
  Awaitable<void> on_alpn_changed(std::string_view, std::string) override { co_return; }
  Awaitable<void> on_rules_matched(std::string_view, std::vector<rules::MatchedRule>) override { co_return; }
};

constexpr std::string_view kRequest = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";

// One client connection: connect, send the head, read until the server's close.
bool one_connection(const tcp::endpoint& server) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = ::connect(fd, server.data(), static_cast<socklen_t>(server.size())) == 0 &&
            ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size());
  char buf[256];
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;  // the server closed, unread bytes and all
    if (n < 0) ok = false;
  }
  ::close(fd);
  return ok;
}

tcp::acceptor loopback_acceptor(utils::Runtime& runtime) {
  return tcp::acceptor(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

void BM_AcceptToEngine(benchmark::State& state) {
  static const bool installed = core::set_protocol_stack(std::make_shared<NoopEngineStack>());
  if (!installed) {
    state.SkipWithError("another protocol stack is installed");
    return;
  }
  utils::Runtime runtime(utils::RuntimeOptions{2, 2});
  tcp::acceptor acceptor = loopback_acceptor(runtime);
  const tcp::endpoint server = acceptor.local_endpoint();

  core::AcceptLoopServices services;
  services.config = std::make_shared<core::LiveProxyConfig>(core::ProxyConfig{});
  services.bypass_mode = rules::BypassState::make();
  services.downstream_mode = rules::BypassState::make();
  services.downstream_proxy = std::make_shared<core::LiveDownstreamProxy>(nullptr);
  services.session_hooks = std::make_shared<NoopHooks>();
  services.metrics = std::make_shared<vantrel::metrics::Metrics>();
  services.paused = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = utils::broadcast::channel<core::ShutdownSignal>(1);
  auto done = asio::co_spawn(runtime.executor(), core::accept_loop(std::move(acceptor), std::move(rx), services),
                             asio::use_future);

  for (auto _ : state) {
    if (!one_connection(server)) {
      state.SkipWithError("connection failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)tx.send(core::ShutdownSignal{});
  done.wait();
}

asio::awaitable<void> accept_and_close(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec && !acceptor.is_open()) co_return;
    if (!ec) socket.close();
  }
}

void BM_AcceptBaseline(benchmark::State& state) {
  utils::Runtime runtime(utils::RuntimeOptions{2, 2});
  tcp::acceptor acceptor = loopback_acceptor(runtime);
  const tcp::endpoint server = acceptor.local_endpoint();
  // The acceptor is touched on one strand only: the loop's and the closing's.
  auto strand = asio::make_strand(runtime.executor());
  auto done = asio::co_spawn(strand, accept_and_close(acceptor), asio::use_future);

  for (auto _ : state) {
    if (!one_connection(server)) {
      state.SkipWithError("connection failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  asio::post(strand, [&acceptor] { acceptor.close(); });
  done.wait();
}

BENCHMARK(BM_AcceptToEngine)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcceptBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
