// Throughput of the broadcast channel as the session events use it: one
// sender publishing freshly made 1 KiB events, N receivers draining them as
// coroutines on the multi-threaded runtime.
//
// The sender never gets a full ring ahead of the slowest receiver, so the
// receivers keep up and nothing is lost (the "lagged" counter shows any loss),
// and each batch is timed until every receiver has it: items_per_second counts
// events delivered to all receivers, each event once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "utils/broadcast.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace vantrel::utils;

struct Event {
  explicit Event(std::uint64_t s) : seq(s) {}
  std::uint64_t seq;
  std::array<std::byte, 1024> payload{};
};
using EventPtr = std::shared_ptr<const Event>;

struct alignas(64) Progress {
  std::atomic<std::uint64_t> seen{0};  // values received or skipped
};

constexpr std::size_t kCapacity = 1024;  // the session channel's size, rounded up
// Checked every 64 sends, so the sender stays below kCapacity ahead.
constexpr std::uint64_t kWindow = kCapacity - 128;
constexpr std::uint64_t kBatch = 4096;

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

asio::awaitable<void> drain(broadcast::Receiver<EventPtr> rx, Progress& progress, std::atomic<std::uint64_t>& lagged,
                            std::uint64_t& checksum, std::promise<void> finished) {
  std::uint64_t seen = 0, sum = 0;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      sum += (*r)->seq;
      ++seen;
    } else if (r.error().kind == broadcast::RecvError::Kind::Lagged) {
      lagged.fetch_add(r.error().skipped, std::memory_order_relaxed);
      seen += r.error().skipped;
    } else {
      break;
    }
    progress.seen.store(seen, std::memory_order_release);
  }
  checksum = sum;
  finished.set_value();
}

void BM_Broadcast(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  auto [tx, rx] = broadcast::channel<EventPtr>(kCapacity);
  std::vector<broadcast::Receiver<EventPtr>> rxs;
  rxs.push_back(std::move(rx));
  while (rxs.size() < receivers) rxs.push_back(tx.subscribe());

  std::vector<Progress> progress(receivers);
  std::vector<std::uint64_t> checksums(receivers);
  std::atomic<std::uint64_t> lagged{0};
  std::vector<std::future<void>> finished;
  for (std::size_t i = 0; i < receivers; ++i) {
    std::promise<void> p;
    finished.push_back(p.get_future());
    spawn(runtime().executor(), drain(std::move(rxs[i]), progress[i], lagged, checksums[i], std::move(p)));
  }

  auto slowest = [&] {
    std::uint64_t m = UINT64_MAX;
    for (auto& p : progress) m = std::min(m, p.seen.load(std::memory_order_acquire));
    return m;
  };

  // Waits for the receivers. A yield can cost the sender its CPU for a whole
  // time slice, long enough for the receivers to drain and fall asleep, so
  // it spins a while first.
  auto wait_until = [&](auto ready) {
    for (int i = 0; !ready(); ++i) {
      if (i >= 2000) {
        std::this_thread::yield();
      } else {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  };

  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kBatch; ++i, ++sent) {
      if (sent % 64 == 0) wait_until([&] { return sent - slowest() < kWindow; });
      tx.send(std::make_shared<const Event>(sent));
    }
    wait_until([&] { return slowest() >= sent; });
  }

  { auto closing = std::move(tx); }
  for (auto& f : finished) f.wait();
  std::uint64_t expected = sent * (sent - 1) / 2;
  std::uint64_t mismatches = 0;
  for (auto c : checksums) mismatches += c != expected;
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["lagged"] = static_cast<double>(lagged.load());
  if (lagged.load() == 0 && mismatches != 0) state.SkipWithError("a receiver missed events");
}

BENCHMARK(BM_Broadcast)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
