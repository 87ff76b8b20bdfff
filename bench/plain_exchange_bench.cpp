// One plain recorded exchange through the HTTP/1 engine, in process: a
// blocking loopback client sends keep-alive GETs to the engine, which serves
// them on the program's runtime (each connection pinned to one io thread, as
// the accept loop pins them), records them through the real recorder into
// in-memory stores, and forwards each to a loopback origin of our own that
// runs on a thread of its own, as another process would.
//   BM_PlainExchange        through the engine
//   BM_PlainExchangeDirect  the same client straight to the origin: the floor
// Both report, per exchange:
//   allocs     calls of operator new in the whole process (every thread)
//   handoffs   voluntary context switches of the whole process (getrusage):
//              each is a thread that went to sleep waiting for another one,
//              the client's own wait for its answer included
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/hooks_persistence.hpp"
#include "core/proxy_context.hpp"
#include "core/session_hooks.hpp"
#include "core/storage_writer.hpp"
#include "metrics/metrics.hpp"
#include "protocols/engines/http1/engine.hpp"
#include "rules/bypass.hpp"
#include "support/fake_session_storage.hpp"
#include "support/recording_connection_storage.hpp"
#include "utils/broadcast.hpp"
#include "utils/runtime.hpp"
#include "utils/stream.hpp"
#include "bench_recorder.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts every allocation of the bench binary; the rest is the default.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace core = vantrel::core;
namespace utils = vantrel::utils;
namespace rules = vantrel::rules;

constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";

// A keep-alive origin: answers every request head on a connection with kReply.
asio::awaitable<void> serve_origin_connection(tcp::socket socket) {
  std::string in;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    in.append(buf, n);
    for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
      in.erase(0, end + 4);
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
}

using Executor = asio::io_context::executor_type;

// Connections run on the runtime's executor, not on their listener's strand.
asio::awaitable<void> origin_loop(tcp::acceptor& acceptor, Executor ex) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ex, serve_origin_connection(std::move(socket)), asio::detached);
  }
}

// One client connection served by the engine as the accept loop would: the
// connection recorded, the engine run, the connection closed.
asio::awaitable<void> serve_proxy_connection(tcp::socket socket, std::shared_ptr<core::SessionHooks> hooks) {
  const vantrel::metrics::Timing timing{};
  core::ConnectionAcceptInfo accepted{"TCP", "HTTP/1.1", core::SocketAddr{"127.0.0.1", 50000},
                                      core::SocketAddr{"127.0.0.1", 8080}};
  std::string id = co_await hooks->on_connection_accepted(std::move(accepted), timing);
  core::ProxyContext context;
  context.connection.connection_id = id;
  context.connection.client_addr = core::SocketAddr{"127.0.0.1", 50000};
  context.connection.stream = utils::make_tcp_stream(std::move(socket));
  context.routing.bypass_mode = rules::BypassState::make();
  context.routing.downstream_mode = rules::BypassState::make();
  context.routing.local_destinations_allowed = true;
  context.hooks.hooks = hooks;
  (void)co_await vantrel::protocols::http1::Http1Engine::handle_connection(context);
  co_await hooks->on_connection_closed(id, core::CloseReason{core::close_reason::Normal{}});
}

// As the program's accept loop does: each connection pinned to the next io
// thread.
asio::awaitable<void> proxy_loop(tcp::acceptor& acceptor, utils::Runtime& runtime,
                                 std::shared_ptr<core::SessionHooks> hooks) {
  for (;;) {
    const Executor ex = runtime.next_executor();
    auto [ec, socket] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ex, serve_proxy_connection(std::move(socket), hooks), asio::detached);
  }
}

int connect_to(const tcp::endpoint& at) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its whole answer (a head, then Content-Length bytes).
bool one_exchange(int fd, std::string_view request, std::string& in) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  in.clear();
  char buf[4096];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    if (want == std::string::npos) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto length = in.find("Content-Length: ");
      if (length == std::string::npos || length > end) return false;
      want = end + 4 + std::strtoul(in.c_str() + length + 16, nullptr, 10);
    }
  }
  return in.starts_with("HTTP/1.1 200 ");
}

std::uint64_t voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

// Runs the client against `server` and reports the per-exchange figures.
void run_client(benchmark::State& state, const tcp::endpoint& server, std::string_view request) {
  const int fd = connect_to(server);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string in;
  // One exchange first, so the figures leave out the connection's start.
  if (!one_exchange(fd, request, in)) {
    state.SkipWithError("first exchange failed");
    ::close(fd);
    return;
  }
  const std::uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
  const std::uint64_t switches_before = voluntary_switches();
  for (auto _ : state) {
    if (!one_exchange(fd, request, in)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - allocs_before) / n;
  state.counters["handoffs"] = static_cast<double>(voluntary_switches() - switches_before) / n;
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

// The listeners of one run, each on a strand of its own so it can be closed
// from the bench thread; closing them ends their loops.
class Listeners {
 public:
  explicit Listeners(utils::Runtime& runtime) : runtime_(runtime) {}
  ~Listeners() {
    for (auto& l : listeners_) {
      asio::post(l->strand, [&acceptor = l->acceptor] { acceptor.close(); });
      l->done.wait();
    }
  }
  template <class Loop>
  tcp::endpoint add(Loop loop) {
    auto strand = asio::make_strand(runtime_.executor());
    auto& l = *listeners_.emplace_back(std::make_unique<Listener>(
        strand, tcp::acceptor(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0))));
    l.done = asio::co_spawn(strand, loop(l.acceptor, runtime_), asio::use_future);
    return l.acceptor.local_endpoint();
  }

 private:
  struct Listener {
    Listener(asio::strand<asio::io_context::executor_type> s, tcp::acceptor a)
        : strand(std::move(s)), acceptor(std::move(a)) {}
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    std::future<void> done;
  };
  utils::Runtime& runtime_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

// The origin on a runtime of its own, one thread, as another process would be.
tcp::endpoint add_origin(Listeners& listeners) {
  return listeners.add([](tcp::acceptor& a, utils::Runtime& rt) { return origin_loop(a, rt.executor()); });
}

void BM_PlainExchange(benchmark::State& state) {
  utils::Runtime origin_runtime(utils::RuntimeOptions{1, 1});
  Listeners origin_listener(origin_runtime);
  const tcp::endpoint origin = add_origin(origin_listener);
  utils::Runtime runtime(utils::RuntimeOptions{2, 4});
  Listeners listeners(runtime);
  auto recorder = vantrel::bench::in_memory_recorder();
  const tcp::endpoint proxy =
      listeners.add([recorder](tcp::acceptor& a, utils::Runtime& rt) { return proxy_loop(a, rt, recorder); });
  const std::string request = fmt::format(
      "GET http://127.0.0.1:{0}/x HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nUser-Agent: bench\r\n\r\n", origin.port());
  run_client(state, proxy, request);
}

void BM_PlainExchangeDirect(benchmark::State& state) {
  utils::Runtime origin_runtime(utils::RuntimeOptions{1, 1});
  Listeners listeners(origin_runtime);
  const tcp::endpoint origin = add_origin(listeners);
  run_client(state, origin, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n");
}

BENCHMARK(BM_PlainExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainExchangeDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
