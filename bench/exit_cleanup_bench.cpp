// The clean exit's deletion of the sessions nobody kept.
//
// A database of VANTREL_BENCH_EXIT_ROWS unkept sessions (163,000 unless set,
// each with a 2 KiB body kept inline; built once into $TMPDIR/vantrel-bench
// and copied fresh for every run) is cleared while a recorder saves about a
// thousand sessions a second, as the connections still open go on finishing
// exchanges.
//
// BM_ExitCleanup is the repository's exit work: the deletion in writes of
// their own, then the space given back. BM_ExitCleanupBaseline deletes the same
// rows in the same batches inside one write, the form that held the writer for
// the whole deletion, and gives nothing back. Counters: the recorder's longest
// wait for one save (ms) and its saves during the run, the largest size the
// write-ahead log reached and the database file's size afterwards (MiB).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.hpp"
#include "storage/db_pool.hpp"
#include "storage/session_repo.hpp"
#include "metrics/timing.hpp"
#include "utils/base64.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

std::int64_t exit_rows() {
  const char* env = ::getenv("VANTREL_BENCH_EXIT_ROWS");
  return env != nullptr ? std::stoll(env) : 163'000;
}

// The unkept capture every run starts from.
const fs::path& template_db() {
  static const fs::path path = [] {
    const auto rows = exit_rows();
    const fs::path p = bench::bench_dir() / ("exit-" + std::to_string(rows) + ".db");
    if (fs::exists(p)) return p;
    const fs::path building = p.string() + ".building";
    fs::remove(building);
    {
      auto pool = *storage::open_storage_pool(building, storage::PoolSettings{});
      auto lease = pool->get();
      auto& conn = **lease;
      bench::exec_or_die(conn, "INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                               "VALUES ('c', '127.0.0.1:50000', 'https', 'active', 1765000000)");
      const std::string body = utils::base64_encode(std::string(2048, 'x'));
      bench::insert_sessions(
          conn, rows,
          "SELECT printf('%08d-0000-4000-8000-000000000000', i), 'c', 'https', 'GET', "
          "'https://api.example.test/v1/items/' || i, 200, '{\"host\":\"api.example.test\"}', 'none', '" +
              body +
              "', '{\"content-type\":\"application/json\"}', 'memory', '[]', '127.0.0.1', '50000', "
              "'api.example.test', '127.0.0.1', '443', '[]', '{\"total_ms\":51}', 1765000000 + i / 10, "
              "1765000000 + i / 10, 'completed', 1765000000 + i / 10 FROM n");
      bench::exec_or_die(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    fs::remove(building.string() + "-wal");
    fs::remove(building.string() + "-shm");
    fs::rename(building, p);
    return p;
  }();
  return path;
}

core::SessionData recorded_session(std::uint64_t n) {
  core::SessionData s;
  s.session_id = "live-" + std::to_string(n);
  s.connection_id = "c";
  s.protocol = "https";
  s.method = "GET";
  s.url = "https://api.example.test/live/" + std::to_string(n);
  s.status_code = 200;
  s.created_at = 1'765'000'000'123;
  s.completed_at = 1'765'000'000'456;
  s.request.emplace();
  s.request->method = "GET";
  s.request->headers = core::HeaderMap{{"host", "api.example.test"}};
  s.response.emplace();
  s.response->status_code = 200;
  s.response->body_size = 2048;
  s.response_body = core::body_storage::Memory{std::vector<std::uint8_t>(2048, 'x')};
  s.timing_collector.emplace();
  s.timing_collector->record_stage(metrics::TimingStage::Ttfb, 120);
  s.timing_collector->set_total(333);
  s.client_ip = "127.0.0.1";
  s.client_port = 50000;
  s.domain = "api.example.test";
  return s;
}

struct ExitRun {
  ExitRun() {
    std::string pattern = (bench::bench_dir() / "exit-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    db = dir / "vantrel.db";
    fs::copy_file(template_db(), db);
    pool = *storage::open_storage_pool(db, storage::PoolSettings{});
    repo = storage::SessionRepository::create(pool, dir / "body_cache");
  }
  ~ExitRun() {
    repo.reset();
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs `work` while a recorder saves sessions one after another and the
  // log's size is watched; sets the counters and returns the work's time.
  template <typename Work>
  double measure(benchmark::State& state, Work work) {
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> longest_save_us{0};
    std::atomic<std::uintmax_t> largest_wal{0};
    std::atomic<std::uint64_t> saves{0};
    std::atomic<std::uint64_t> failed_saves{0};
    std::string first_failure;
    std::thread recorder([&] {
      for (std::uint64_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
        const auto session = recorded_session(n);
        const auto start = Clock::now();
        if (auto saved = repo->save_session(session); !saved) {
          if (failed_saves.fetch_add(1) == 0) first_failure = saved.error().to_string();
        } else {
          saves.fetch_add(1);
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (us > longest_save_us.load()) longest_save_us = us;
        // About a thousand exchanges a second finish on the connections
        // still open.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1));
      }
    });
    std::thread watcher([&] {
      const fs::path wal = db.string() + "-wal";
      while (!done.load(std::memory_order_relaxed)) {
        std::error_code ec;
        const auto size = fs::file_size(wal, ec);
        if (!ec && size > largest_wal.load()) largest_wal = size;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto start = Clock::now();
    work();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    recorder.join();
    watcher.join();
    std::error_code ec;
    constexpr double kMiB = 1024.0 * 1024.0;
    if (failed_saves.load() > 0) state.SkipWithError(("recorder: " + first_failure).c_str());
    state.counters["saves"] = static_cast<double>(saves.load());
    state.counters["longest_save_ms"] = static_cast<double>(longest_save_us.load()) / 1000.0;
    state.counters["wal_peak_MiB"] = static_cast<double>(largest_wal.load()) / kMiB;
    state.counters["db_after_MiB"] = static_cast<double>(fs::file_size(db, ec)) / kMiB;
    return seconds;
  }

  fs::path dir;
  fs::path db;
  storage::DbPool pool;
  std::shared_ptr<storage::SessionRepository> repo;
};

void BM_ExitCleanup(benchmark::State& state) {
  (void)template_db();
  for (auto _ : state) {
    ExitRun run;
    state.SetIterationTime(run.measure(state, [&] {
      if (auto r = run.repo->clear_unsaved_sessions(); !r) state.SkipWithError(r.error().to_string().c_str());
      if (auto r = run.repo->reclaim_space(); !r) state.SkipWithError(r.error().to_string().c_str());
    }));
  }
  state.SetItemsProcessed(state.iterations() * exit_rows());
}
BENCHMARK(BM_ExitCleanup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExitCleanupBaseline(benchmark::State& state) {
  (void)template_db();
  constexpr std::size_t kBatch = 500;
  for (auto _ : state) {
    ExitRun run;
    state.SetIterationTime(run.measure(state, [&] {
      std::vector<std::string> ids;
      {
        auto lease = run.pool->get();
        auto st = (*lease)->prepare(
            "SELECT id FROM sessions WHERE is_important = 0 AND is_pinned = 0 AND (note IS NULL OR note = '') "
            "AND (colors IS NULL OR colors = '')");
        while (st) {
          auto step = st->step();
          if (!step || !*step) break;
          ids.push_back(st->column_text(0));
        }
      }
      std::string sql = "DELETE FROM sessions WHERE id IN (?";
      for (std::size_t i = 1; i < kBatch; ++i) sql += ", ?";
      sql += ")";
      auto job = [&](storage::Connection& conn) -> utils::Result<void> {
        for (std::size_t from = 0; from < ids.size(); from += kBatch) {
          auto st = conn.prepare_cached(sql);
          if (!st) return utils::fail(std::move(st.error()));
          for (std::size_t i = 0; i < kBatch; ++i) {
            const auto& id = ids[std::min(from + i, ids.size() - 1)];
            if (auto b = (*st)->bind(static_cast<int>(i + 1), std::string_view(id)); !b) return b;
          }
          if (auto r = (*st)->run(); !r) return r;
        }
        return {};
      };
      if (auto r = run.pool->writes().run("delete: ", job); !r) state.SkipWithError(r.error().to_string().c_str());
    }));
  }
  state.SetItemsProcessed(state.iterations() * exit_rows());
}
BENCHMARK(BM_ExitCleanupBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
