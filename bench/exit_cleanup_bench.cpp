// The clean exit's deletion of the sessions nobody kept.
//
// A capture of VANTREL_BENCH_EXIT_ROWS sessions (365,000 unless set) on one
// connection per hundred sessions, among VANTREL_BENCH_EXIT_CONNECTIONS
// connection rows (380,000 unless set: every accepted connection has one,
// most carried nothing that was kept, or nothing at all): each with a 1 KiB response body kept
// inline, except VANTREL_BENCH_EXIT_FILES of them (10,000 unless set) whose
// 64 KiB bodies are body files; one session in a hundred carries a note and
// is kept. The database is built once into $TMPDIR/vantrel-bench and copied
// fresh for every run, the body files written anew.
//
// BM_ExitCleanup is the exit's storage work as the program does it: the
// unkept sessions deleted, the connections no session names deleted and the
// log written back while the sessions' body files are removed. BM_ExitCleanupBaseline deletes
// the same rows with one bare DELETE of the same condition, in one write,
// and nothing else. Counters: the rows and body files left (the kept ones,
// and those the exit left for the next start with their list), the largest
// size the write-ahead log reached and the database file's size afterwards
// (MiB; for BM_ExitCleanup at the exit and after the next start gave the
// free space back), the process's peak resident memory during the work
// (peak_rss_MiB); for BM_ExitCleanup each step's time (the rows, the
// connections, the log, and the body files' removal past them) and, untimed,
// that of the next start's sweep of what the exit left and of its giving the
// space back. BM_ExitCleanupOrphansRowByRow is
// BM_ExitCleanup with the connections step as it was before the table was
// made anew: a count and a delete for each connection, 128 to a write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.hpp"
#include "storage/connection_repo.hpp"
#include "storage/db_pool.hpp"
#include "storage/session_repo.hpp"
#include "utils/base64.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

std::int64_t env_number(const char* name, std::int64_t fallback) {
  const char* env = ::getenv(name);
  return env != nullptr ? std::stoll(env) : fallback;
}
std::int64_t exit_rows() { return env_number("VANTREL_BENCH_EXIT_ROWS", 365'000); }
std::int64_t exit_connections() {
  return std::max((exit_rows() + 99) / 100, env_number("VANTREL_BENCH_EXIT_CONNECTIONS", 380'000));
}
std::int64_t exit_files() { return std::min(exit_rows(), env_number("VANTREL_BENCH_EXIT_FILES", 10'000)); }
// Every this many rows one has a body file.
std::int64_t file_every() { return std::max<std::int64_t>(1, exit_rows() / std::max<std::int64_t>(1, exit_files())); }

constexpr std::int64_t kKeptEvery = 100;
constexpr std::size_t kBodyFileBytes = 64 * 1024;

std::string body_file_name(std::int64_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lld.body", static_cast<long long>(i));
  return name;
}

// The capture every run starts from.
const fs::path& template_db() {
  static const fs::path path = [] {
    const auto rows = exit_rows();
    const fs::path p =
        bench::bench_dir() / ("exit-" + std::to_string(rows) + "-" + std::to_string(file_every()) + "-" +
                              std::to_string(exit_connections()) + ".db");
    if (fs::exists(p)) return p;
    const fs::path building = p.string() + ".building";
    fs::remove(building);
    {
      auto pool = *storage::open_storage_pool(building, storage::PoolSettings{});
      auto lease = pool->get();
      auto& conn = **lease;
      bench::exec_or_die(conn, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                   std::to_string(exit_connections() - 1) +
                                   ") INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                                   "SELECT 'c' || i, '127.0.0.1:' || (20000 + i), 'https', 'completed', "
                                   "1765000000 FROM n");
      const std::string body = utils::base64_encode(std::string(1024, 'x'));
      const std::string every = std::to_string(file_every());
      bench::insert_sessions(
          conn, rows,
          "SELECT printf('%08d-0000-4000-8000-000000000000', i), 'c' || (i / 100), 'https', 'GET', "
          "'https://api.example.test/v1/items/' || i, 200, "
          "'{\"host\":\"api.example.test\",\"accept\":\"application/json\",\"user-agent\":\"bench/1.0\"}', 'none', "
          "CASE WHEN i % " +
              every + " = 0 THEN NULL ELSE '" + body +
              "' END, "
              "'{\"content-type\":\"application/json\",\"content-length\":\"1024\",\"date\":\"Fri, 19 Dec 2025 "
              "10:00:00 "
              "GMT\"}', CASE WHEN i % " +
              every +
              " = 0 THEN 'file' ELSE 'memory' END, '[]', '127.0.0.1', '50000', "
              "'api.example.test', '127.0.0.1', '443', '[]', "
              "'{\"dns_ms\":1,\"tcp_ms\":2,\"tls_ms\":12,\"ttfb_ms\":30,\"total_ms\":51}', 1765000000 + i / 10, "
              "1765000000 + i / 10, 'completed', 1765000000 + i / 10 FROM n");
      bench::exec_or_die(conn,
                         "UPDATE sessions SET response_body_path = printf('%08d.body', rowid - 1) "
                         "WHERE response_body_type = 'file'");
      bench::exec_or_die(conn, "UPDATE sessions SET note = 'kept' WHERE (rowid - 1) % " + std::to_string(kKeptEvery) +
                                   " = 0");
      bench::exec_or_die(conn, "DELETE FROM session_url_pending");
      bench::exec_or_die(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    fs::remove(building.string() + "-wal");
    fs::remove(building.string() + "-shm");
    fs::rename(building, p);
    return p;
  }();
  return path;
}

// VmHWM of /proc/self/status, KiB.
std::int64_t peak_rss_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

struct ExitRun {
  explicit ExitRun(bool with_files) {
    std::string pattern = (bench::bench_dir() / "exit-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    db = dir / "vantrel.db";
    fs::copy_file(template_db(), db);
    cache = dir / "body_cache";
    fs::create_directories(cache);
    if (with_files) {
      const std::string bytes(kBodyFileBytes, 'y');
      for (std::int64_t i = 0; i < exit_rows(); i += file_every()) {
        const int fd = ::open((cache / body_file_name(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
          (void)!::write(fd, bytes.data(), bytes.size());
          ::close(fd);
        }
      }
    }
    // The fresh copy and files on disk first: the deletion's first sync would
    // otherwise write them out and be timed for it.
    ::sync();
    pool = *storage::open_storage_pool(db, storage::PoolSettings{});
    repo = storage::SessionRepository::create(pool, cache);
    repo->set_body_removal_budget(storage::kBodyRemovalBudget);
    connections = storage::ConnectionRepository::create(pool);
  }
  ~ExitRun() {
    connections.reset();
    repo.reset();
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs `work` while the log's size is watched; sets the counters and
  // returns the work's time.
  template <typename Work>
  double measure(benchmark::State& state, Work work) {
    std::atomic<bool> done{false};
    std::atomic<std::uintmax_t> largest_wal{0};
    std::thread watcher([&] {
      const fs::path wal = db.string() + "-wal";
      while (!done.load(std::memory_order_relaxed)) {
        std::error_code ec;
        const auto size = fs::file_size(wal, ec);
        if (!ec && size > largest_wal.load()) largest_wal = size;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // The process's peak from here on: what the work holds at its largest.
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", refs);
      std::fclose(refs);
    }
    const auto start = Clock::now();
    work();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    watcher.join();
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
    std::error_code ec;
    state.counters["wal_peak_MiB"] = static_cast<double>(largest_wal.load()) / kMiB;
    state.counters["db_after_MiB"] = static_cast<double>(fs::file_size(db, ec)) / kMiB;
    {
      auto lease = pool->get();
      auto st = (*lease)->prepare("SELECT COUNT(*) FROM sessions");
      if (st && st->step().value_or(false)) state.counters["rows_left"] = static_cast<double>(st->column_int64(0));
      auto left = (*lease)->prepare("SELECT COUNT(*) FROM connections");
      if (left && left->step().value_or(false)) {
        state.counters["connections_left"] = static_cast<double>(left->column_int64(0));
      }
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(cache, ec)) files += entry.is_regular_file() ? 1 : 0;
    state.counters["files_left"] = static_cast<double>(files);
    return seconds;
  }

  fs::path dir;
  fs::path db;
  fs::path cache;
  storage::DbPool pool;
  std::shared_ptr<storage::SessionRepository> repo;
  std::shared_ptr<storage::ConnectionRepository> connections;
};

// The connections step as it was: for each stored connection a count of the
// sessions naming it and, with none, a delete, 128 connections to a write.
utils::Result<std::uint64_t> orphans_row_by_row(const storage::DbPool& pool) {
  std::vector<std::string> ids;
  {
    auto lease = pool->get();
    if (!lease) return utils::fail(std::move(lease.error()));
    auto st = (*lease)->prepare(R"(SELECT "connections"."id" FROM "connections")");
    if (!st) return utils::fail(std::move(st.error()));
    while (st->step().value_or(false)) ids.push_back(st->column_text(0));
  }
  std::uint64_t deleted = 0;
  for (std::size_t from = 0; from < ids.size(); from += 128) {
    auto job = [&](storage::Connection& db) -> utils::Result<void> {
      for (std::size_t i = from; i < std::min(ids.size(), from + 128); ++i) {
        auto count = db.prepare_cached(R"(SELECT COUNT(*) FROM "sessions" WHERE "sessions"."connection_id" = ?)");
        if (!count) return utils::fail(std::move(count.error()));
        if (auto r = (*count)->bind(1, std::string_view(ids[i])); !r) return r;
        auto row = (*count)->step();
        if (!row) return utils::fail(std::move(row.error()));
        if (*row && (*count)->column_int64(0) != 0) continue;
        auto del = db.prepare_cached(R"(DELETE FROM "connections" WHERE "connections"."id" = ?)");
        if (!del) return utils::fail(std::move(del.error()));
        if (auto r = (*del)->bind(1, std::string_view(ids[i])); !r) return r;
        if (auto r = (*del)->run(); !r) return r;
        deleted += static_cast<std::uint64_t>(db.changes());
      }
      return {};
    };
    if (auto r = pool->writes().run("orphans: ", job); !r) return utils::fail(std::move(r.error()));
  }
  return deleted;
}

enum class OrphanStep { Program, RowByRow };

void exit_cleanup(benchmark::State& state, OrphanStep orphans) {
  (void)template_db();
  for (auto _ : state) {
    ExitRun run(true);
    // Each step's share of the time, in milliseconds.
    auto step = [&](const char* name, auto&& work) {
      const auto start = Clock::now();
      if (auto r = work(); !r) state.SkipWithError(r.error().to_string().c_str());
      state.counters[name] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    state.SetIterationTime(run.measure(state, [&] {
      const auto start = Clock::now();
      Clock::time_point rows_gone;
      Clock::time_point meanwhile_done;
      auto cleared = run.repo->clear_unsaved_sessions_then([&](const utils::Result<std::uint64_t>& rows) {
        rows_gone = Clock::now();
        if (!rows) state.SkipWithError(rows.error().to_string().c_str());
        step("connections_ms", [&] {
          auto deleted = orphans == OrphanStep::Program ? run.connections->cleanup_orphan_connections({})
                                                        : orphans_row_by_row(run.pool);
          if (deleted) state.counters["connections_deleted"] = static_cast<double>(*deleted);
          return deleted;
        });
        step("log_ms", [&] { return run.repo->truncate_log(); });
        meanwhile_done = Clock::now();
      });
      if (!cleared) state.SkipWithError(cleared.error().to_string().c_str());
      state.counters["delete_ms"] = std::chrono::duration<double, std::milli>(rows_gone - start).count();
      // The body files' removal past the database work.
      state.counters["files_after_ms"] =
          std::chrono::duration<double, std::milli>(Clock::now() - meanwhile_done).count();
    }));
    state.counters["db_at_exit_MiB"] = state.counters["db_after_MiB"];
    // What the exit leaves goes at the next start: the body files it had no
    // time for and the free space, not part of the exit's time.
    const auto sweep_start = Clock::now();
    (void)run.repo->sweep_orphan_body_files();
    state.counters["next_start_sweep_ms"] =
        std::chrono::duration<double, std::milli>(Clock::now() - sweep_start).count();
    step("next_start_reclaim_ms", [&] { return run.repo->reclaim_space(); });
    std::error_code ec;
    state.counters["db_after_MiB"] = static_cast<double>(fs::file_size(run.db, ec)) / (1024.0 * 1024.0);
  }
  state.SetItemsProcessed(state.iterations() * exit_rows());
}

void BM_ExitCleanup(benchmark::State& state) { exit_cleanup(state, OrphanStep::Program); }
BENCHMARK(BM_ExitCleanup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExitCleanupOrphansRowByRow(benchmark::State& state) { exit_cleanup(state, OrphanStep::RowByRow); }
BENCHMARK(BM_ExitCleanupOrphansRowByRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExitCleanupBaseline(benchmark::State& state) {
  (void)template_db();
  for (auto _ : state) {
    ExitRun run(false);
    state.SetIterationTime(run.measure(state, [&] {
      auto job = [](storage::Connection& conn) {
        return conn.exec(
            "DELETE FROM sessions WHERE is_important = 0 AND is_pinned = 0 AND (note IS NULL OR note = '') "
            "AND (colors IS NULL OR colors = '')");
      };
      if (auto r = run.pool->writes().run("delete: ", job); !r) state.SkipWithError(r.error().to_string().c_str());
    }));
  }
  state.SetItemsProcessed(state.iterations() * exit_rows());
}
BENCHMARK(BM_ExitCleanupBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
