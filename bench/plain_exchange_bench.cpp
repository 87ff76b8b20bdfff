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
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/runtime.hpp"
#include "bench_exchange.hpp"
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

namespace utils = vantrel::utils;

constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";

using vantrel::bench::add_origin;
using vantrel::bench::add_proxy;
using vantrel::bench::connect_to;
using vantrel::bench::Listeners;
using vantrel::bench::one_exchange;
using vantrel::bench::tcp;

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

void BM_PlainExchange(benchmark::State& state) {
  utils::Runtime origin_runtime(utils::RuntimeOptions{1, 1});
  Listeners origin_listener(origin_runtime);
  const tcp::endpoint origin = add_origin(origin_listener, kReply);
  utils::Runtime runtime(utils::RuntimeOptions{2, 4});
  Listeners listeners(runtime);
  const tcp::endpoint proxy = add_proxy(listeners, vantrel::bench::in_memory_recorder());
  const std::string request = fmt::format(
      "GET http://127.0.0.1:{0}/x HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nUser-Agent: bench\r\n\r\n", origin.port());
  run_client(state, proxy, request);
}

void BM_PlainExchangeDirect(benchmark::State& state) {
  utils::Runtime origin_runtime(utils::RuntimeOptions{1, 1});
  Listeners listeners(origin_runtime);
  const tcp::endpoint origin = add_origin(listeners, kReply);
  run_client(state, origin, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n");
}

BENCHMARK(BM_PlainExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainExchangeDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
