// The session export over a large history.
//
// BM_ExportHar: export_logs_impl writing every session of a database of
// VANTREL_BENCH_EXPORT_ROWS sessions (100,000 unless set; built once into
// $TMPDIR/vantrel-bench and reused) as a HAR file, streamed; BM_ExportPcap
// and BM_ExportJson the same in the other formats. Each reports the peak
// resident set of the process during its runs (peak_rss_mib; the high-water
// mark is reset before each run), how much of it the export added
// (export_rss_mib) and the file's size. Run it on a database built by an
// earlier run, so that the building's memory is not in the figures. BM_ExportSelectBaseline
// is the plain SELECT of the same rows in the same order in the same run,
// every column read: the least any export can cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_db.hpp"
#include "storage/db_pool.hpp"
#include "storage/session_export.hpp"
#include "storage/session_repo.hpp"
#include "storage/session_row.hpp"
#include "utils/base64.hpp"

namespace vantrel_export_bench {

namespace fs = std::filesystem;
using vantrel::bench::bench_dir;
using vantrel::bench::exec_or_die;
using namespace vantrel;

// The resident set and its high-water mark, in MiB, as /proc reports them.
double rss_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(std::string_view(key).size())) / 1024.0;
  }
  return 0;
}
// Starts the high-water mark again from the current resident set.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct ExportFixture {
  ExportFixture() {
    const char* env = ::getenv("VANTREL_BENCH_EXPORT_ROWS");
    rows = env != nullptr ? std::stoll(env) : 100'000;
    const fs::path dir = bench_dir();
    path = dir / ("export-" + std::to_string(rows) + ".db");
    const bool fresh = !fs::exists(path);
    pool = *storage::open_storage_pool(path, storage::PoolSettings{4, 30, true});
    if (fresh) fill();
    repo = std::make_shared<storage::SessionRepository>(pool, dir / "export-body-cache");
    out = dir / "export-out";
  }

  // Typical sessions: request and response heads, a 2 KiB response body
  // kept in the row, a cookie each way, ten sessions per second.
  void fill() {
    auto lease = pool->get();
    auto& conn = **lease;
    exec_or_die(conn, "INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                      "VALUES ('c', '127.0.0.1:50000', 'http', 'completed', 1765000000)");
    const std::string body = utils::base64_encode(std::string(2048, 'x'));
    vantrel::bench::insert_sessions(
        conn, rows,
        "SELECT printf('%08d-0000-4000-8000-000000000000', i), 'c', 'HTTP/1.1', 'GET', "
        "'http://api' || (i % 100) || '.example.test/v1/items/' || i || '?page=' || (i % 13), 200, "
        "'{\"host\":\"api' || (i % 100) || '.example.test\",\"user-agent\":\"curl/8.0\",\"accept\":\"*/*\","
        "\"cookie\":\"sid=' || i || '\"}', 'none', '" +
            body +
            "', '{\"content-type\":\"application/json\",\"content-length\":\"2048\"}', 'memory', "
            "'[\"seen=1; Path=/\"]', '127.0.0.1', '50000', 'api' || (i % 100) || '.example.test', "
            "'127.0.0.1', '80', '[]', "
            "'{\"timestamp_accepted_ms\":0,\"timestamp_mitm_cert_ready_ms\":0,"
            "\"timestamp_upstream_connect_start_ms\":0,\"timestamp_upstream_connected_ms\":0,"
            "\"timestamp_tls_handshake_start_ms\":0,\"timestamp_tls_handshake_end_ms\":0,\"dns_ms\":1,"
            "\"tcp_ms\":2,\"tls_ms\":0,\"ttfb_ms\":40,\"download_ms\":5,\"total_ms\":51}', "
            "1765000000 + i / 10, 1765000000 + i / 10, 'completed', 1765000000 + i / 10 FROM n");
    exec_or_die(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  }

  std::int64_t rows = 0;
  fs::path path;
  fs::path out;
  storage::DbPool pool;
  std::shared_ptr<storage::SessionRepository> repo;
};

ExportFixture& fixture() {
  static ExportFixture f;
  return f;
}

void run_export(benchmark::State& state, core::ExportFormat format, const char* name) {
  auto& f = fixture();
  const fs::path target = f.out.string() + name;
  double peak = 0;
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_rss();
    const double before = rss_mib("VmRSS:");
    state.ResumeTiming();
    auto r = storage::export_logs_impl(*f.repo, target.string(), format);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    const double high = rss_mib("VmHWM:");
    peak = std::max(peak, high);
    growth = std::max(growth, high - before);
    if (r->exported != static_cast<std::uint64_t>(f.rows)) state.SkipWithError("not every session was exported");
  }
  std::error_code ec;
  state.counters["rows"] = static_cast<double>(f.rows);
  state.counters["peak_rss_mib"] = peak;
  // What the export itself added to the resident set at its peak.
  state.counters["export_rss_mib"] = growth;
  state.counters["file_mib"] = static_cast<double>(fs::file_size(target, ec)) / (1024.0 * 1024.0);
  state.SetItemsProcessed(state.iterations() * f.rows);
  fs::remove(target, ec);
}

void BM_ExportHar(benchmark::State& state) { run_export(state, core::ExportFormat::Har, ".har"); }
BENCHMARK(BM_ExportHar)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportPcap(benchmark::State& state) { run_export(state, core::ExportFormat::Pcap, ".pcap"); }
BENCHMARK(BM_ExportPcap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportJson(benchmark::State& state) { run_export(state, core::ExportFormat::Json, ".json"); }
BENCHMARK(BM_ExportJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportSelectBaseline(benchmark::State& state) {
  auto& f = fixture();
  const std::string sql = "SELECT " + storage::detail::session_select_list() +
                          " FROM \"sessions\" ORDER BY \"sessions\".\"created_at\" ASC, \"sessions\".rowid ASC";
  std::int64_t seen = 0;
  for (auto _ : state) {
    auto lease = f.pool->get();
    auto st = (*lease)->prepare(sql);
    if (!st) {
      state.SkipWithError(st.error().to_string().c_str());
      break;
    }
    seen = 0;
    std::size_t bytes = 0;
    for (;;) {
      auto step = st->step();
      if (!step || !*step) break;
      for (int c = 0; c < st->column_count(); ++c) bytes += st->column_text(c).size();
      ++seen;
    }
    benchmark::DoNotOptimize(bytes);
  }
  if (seen != f.rows) state.SkipWithError("the SELECT did not read every row");
  state.counters["rows"] = static_cast<double>(f.rows);
  state.SetItemsProcessed(state.iterations() * f.rows);
}
BENCHMARK(BM_ExportSelectBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vantrel_export_bench
