// The session database under the proxy's load.
//
// BM_SaveSession: 8 writers queue typical sessions (a 2 KiB body kept inline)
// on the one writer, as the recorder does: each waits only while the queue is
// full, and the last iteration waits for everything queued (the time counts
// every row written). BM_SaveSessionAwaited is the repository's blocking save:
// each writer encodes its row on its own thread and waits for its commit.
// BM_SaveBaseline is the same row stored the plain way in the same run: one
// autocommit INSERT per row on each writer's own connection, SQLite's busy
// timeout deciding who waits.
//
// BM_ListSessions: one page of 50 with a domain filter, newest first, over a
// database of VANTREL_BENCH_LIST_ROWS sessions (1,000,000 unless set; built
// once into $TMPDIR/vantrel-bench and reused). Sessions spread over 1000 hosts,
// so a host filter matches about 1 in 1000; BM_ListSessionsBroad filters on a
// text every URL holds (the index cannot narrow it), and BM_ListPageBaseline is
// the unfiltered page, the cheapest listing there is. The database size per
// 100,000 sessions is reported as a counter.
//
// BM_SearchAfterTopUp/<new rows %>/<upkeep>: over a capture of
// VANTREL_BENCH_TOPUP_ROWS sessions (100,000 unless set), that share of new
// sessions (the new_rows counter) is saved through the writer as the recorder saves them; once they are
// written, the session screen's search for the one oldest session runs (the
// time measured), then the same search again (repeat_ms). With upkeep 1 the
// writer indexes the URLs of the rows as it saves them; with 0 it leaves them
// to the first search, which indexes them all (the baseline).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "storage/db_pool.hpp"
#include "storage/session_repo.hpp"
#include "storage/url_index.hpp"
#include "utils/base64.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::bench::bench_dir;
using vantrel::bench::exec_or_die;
using namespace vantrel;

std::vector<std::string> host_names() {
  std::mt19937 rnd(7);
  const char* kinds[] = {"api", "www", "cdn", "static", "img"};
  const char* tlds[] = {"com", "net", "org", "io", "dev", "test"};
  std::vector<std::string> hosts;
  for (int i = 0; i < 1000; ++i) {
    std::string h;
    const int len = 4 + static_cast<int>(rnd() % 6);
    for (int k = 0; k < len; ++k) h.push_back(static_cast<char>('a' + rnd() % 26));
    hosts.push_back(std::string(kinds[rnd() % 5]) + "." + h + "." + tlds[rnd() % 6]);
  }
  return hosts;
}

// A typical finished session as the recorder hands it over.
std::shared_ptr<const core::SessionData> typical_session(const std::string& id) {
  auto s = std::make_shared<core::SessionData>();
  s->session_id = id;
  s->connection_id = "bench-connection";
  s->protocol = "https";
  s->method = "GET";
  s->url = "https://api.example.test/v1/items/" + id + "?page=2&sort=desc";
  s->status_code = 200;
  s->created_at = 1'765'000'000'123;
  s->completed_at = 1'765'000'000'456;
  s->request.emplace();
  s->request->method = "GET";
  s->request->headers = core::HeaderMap{{"host", "api.example.test"}, {"user-agent", "curl/8.0"}, {"accept", "*/*"}};
  s->response.emplace();
  s->response->headers =
      core::HeaderMap{{"content-type", "application/json"}, {"content-length", "2048"}, {"server", "nginx"}};
  s->response->status_code = 200;
  s->response->body_size = 2048;
  s->response_body = core::body_storage::Memory{std::vector<std::uint8_t>(2048, 'x')};
  s->timing_collector.emplace();
  s->timing_collector->record_stage(metrics::TimingStage::Ttfb, 120);
  s->timing_collector->set_total(333);
  s->client_ip = "127.0.0.1";
  s->client_port = 50123;
  s->domain = "api.example.test";
  s->server_addr = core::HostAddr{"127.0.0.1", 443};
  return s;
}

struct SaveFixture {
  SaveFixture() {
    std::string pattern = (bench_dir() / "save-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    pool = *storage::open_storage_pool(dir / "vantrel.db", storage::PoolSettings{});
    repo = storage::SessionRepository::create(pool, dir / "body_cache");
    auto lease = pool->get();
    exec_or_die(**lease, "INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                         "VALUES ('bench-connection', '127.0.0.1:50123', 'https', 'active', 1765000000)");
  }
  ~SaveFixture() {
    repo.reset();
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  storage::DbPool pool;
  std::shared_ptr<storage::SessionRepository> repo;
};

// Set up by thread 0 and shared by the benchmark's threads.
std::mutex g_fixture_mutex;
std::unique_ptr<SaveFixture> g_save;
std::atomic<std::uint64_t> g_next_id{0};

// Takes a place in the writer's queue, waiting while it is full.
void reserve_place(storage::WriteQueue& queue) {
  for (;;) {
    core::WriterWake none;
    if (queue.try_reserve(none)) return;
    auto room = std::make_shared<std::promise<void>>();
    core::WriterWake wake = [room] { room->set_value(); };
    if (queue.try_reserve(wake)) return;
    room->get_future().wait();
  }
}

// The writer thread's own CPU time so far, read by a write of its own.
double writer_cpu_seconds(storage::WriteQueue& queue) {
  struct Probe final : storage::WriteRequest {
    std::promise<double> seconds;
    utils::Result<void> run(storage::Connection&) override {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      seconds.set_value(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
      return {};
    }
    void finish(utils::Result<void>) noexcept override {}
    std::string_view failure_prefix() const noexcept override { return ""; }
  };
  reserve_place(queue);
  auto probe = std::make_unique<Probe>();
  auto answer = probe->seconds.get_future();
  queue.queue_reserved(std::move(probe));
  return answer.get();
}

void wait_flushed(storage::WriteQueue& queue) {
  auto flushed = std::make_shared<std::promise<void>>();
  queue.queue_flush([flushed] { flushed->set_value(); });
  flushed->get_future().wait();
}

void BM_SaveSession(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_fixture_mutex);
    g_save = std::make_unique<SaveFixture>();
  }
  auto failures = std::make_shared<std::atomic<std::uint64_t>>(0);
  benchmark::IterationCount done = 0;
  double cpu_before = 0;
  if (state.thread_index() == 0) cpu_before = writer_cpu_seconds(g_save->pool->writes());
  for (auto _ : state) {
    storage::WriteQueue& queue = g_save->pool->writes();
    auto record = typical_session("q-" + std::to_string(g_next_id.fetch_add(1)));
    reserve_place(queue);
    queue.queue_reserved(g_save->repo->save_request(std::move(record), [failures](utils::Result<void> r) {
      if (!r) failures->fetch_add(1);
    }));
    if (++done == state.max_iterations) wait_flushed(queue);
  }
  if (failures->load() != 0) state.SkipWithError("a queued save failed");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Thread 0 waited for everything it queued; the others' last rows are
    // in the same flush or before it.
    const double cpu = writer_cpu_seconds(g_save->pool->writes()) - cpu_before;
    state.counters["writer_cpu_us_per_row"] =
        cpu * 1e6 / static_cast<double>(state.iterations() * static_cast<benchmark::IterationCount>(state.threads()));
    std::lock_guard lock(g_fixture_mutex);
    g_save.reset();
  }
}
BENCHMARK(BM_SaveSession)->Threads(1)->Threads(8)->UseRealTime();

void BM_SaveSessionAwaited(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_fixture_mutex);
    g_save = std::make_unique<SaveFixture>();
  }
  // Every thread waits for the fixture at the first iteration.
  for (auto _ : state) {
    auto record = typical_session("s-" + std::to_string(g_next_id.fetch_add(1)));
    if (auto r = g_save->repo->save_session(*record); !r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_fixture_mutex);
    g_save.reset();
  }
}
BENCHMARK(BM_SaveSessionAwaited)->Threads(8)->UseRealTime();

void BM_SaveBaseline(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_fixture_mutex);
    g_save = std::make_unique<SaveFixture>();
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "b-" + std::to_string(g_next_id.fetch_add(1));
    const auto body = utils::base64_encode(std::string(2048, 'x'));
    state.ResumeTiming();
    auto lease = g_save->pool->get();
    auto st = (*lease)->prepare_cached(
        "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
        "request_body_type, response_body, response_headers, response_body_type, response_set_cookies, "
        "client_ip, client_port, domain, server_ip, server_port, is_bypass, matched_rules, timing_json, "
        "created_at, updated_at, state, error, is_pinned, is_important) VALUES (?, 'bench-connection', 'https', "
        "'GET', ?, 200, '{\"host\":\"api.example.test\",\"user-agent\":\"curl/8.0\",\"accept\":\"*/*\"}', "
        "'none', ?, '{\"content-type\":\"application/json\",\"content-length\":\"2048\",\"server\":\"nginx\"}', "
        "'memory', '[]', '127.0.0.1', '50123', 'api.example.test', '127.0.0.1', '443', 0, '[]', ?, 1765000000, "
        "1765000000, 'completed', 0, 0, 0)");
    (void)(*st)->bind(1, std::string_view(id));
    (void)(*st)->bind(2, std::string_view("https://api.example.test/v1/items/" + id + "?page=2&sort=desc"));
    (void)(*st)->bind(3, std::string_view(body));
    (void)(*st)->bind(4, std::string_view("{\"timestamp_accepted_ms\":0,\"total_ms\":333}"));
    if (auto r = (*st)->run(); !r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_fixture_mutex);
    g_save.reset();
  }
}
BENCHMARK(BM_SaveBaseline)->Threads(8)->UseRealTime();

// ---- Listing ----------------------------------------------------------------

struct ListFixture {
  ListFixture() {
    const char* env = ::getenv("VANTREL_BENCH_LIST_ROWS");
    rows = env != nullptr ? std::stoll(env) : 1'000'000;
    hosts = host_names();
    const fs::path dir = bench_dir();
    path = dir / ("list-" + std::to_string(rows) + ".db");
    const bool fresh = !fs::exists(path);
    pool = *storage::open_storage_pool(path, storage::PoolSettings{4, 30, true});
    if (fresh) fill();
    repo = std::make_shared<storage::SessionRepository>(pool, dir / "list-body-cache");
    std::error_code ec;
    db_bytes = static_cast<double>(fs::file_size(path, ec));
  }

  void fill() {
    auto lease = pool->get();
    auto& conn = **lease;
    exec_or_die(conn, "INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                      "VALUES ('c', '127.0.0.1:50000', 'https', 'completed', 1765000000)");
    exec_or_die(conn, "CREATE TEMP TABLE hosts (n INTEGER PRIMARY KEY, host TEXT NOT NULL)");
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      exec_or_die(conn, "INSERT INTO temp.hosts VALUES (" + std::to_string(i) + ", '" + hosts[i] + "')");
    }
    const std::string body = utils::base64_encode(std::string(2048, 'x'));
    vantrel::bench::insert_sessions(
        conn, rows,
        "SELECT printf('%08d-0000-4000-8000-000000000000', i), 'c', 'https', 'GET', "
        "'https://' || h.host || '/v1/items/' || i || '?page=' || (i % 13), 200, "
        "'{\"host\":\"' || h.host || '\",\"user-agent\":\"curl/8.0\",\"accept\":\"*/*\"}', 'none', '" +
            body +
            "', '{\"content-type\":\"application/json\",\"content-length\":\"2048\"}', 'memory', '[]', "
            "'127.0.0.1', '50000', h.host, '127.0.0.1', '443', '[]', "
            "'{\"timestamp_accepted_ms\":0,\"timestamp_mitm_cert_ready_ms\":0,"
            "\"timestamp_upstream_connect_start_ms\":0,\"timestamp_upstream_connected_ms\":0,"
            "\"timestamp_tls_handshake_start_ms\":0,\"timestamp_tls_handshake_end_ms\":0,\"dns_ms\":1,"
            "\"tcp_ms\":2,\"tls_ms\":3,\"ttfb_ms\":40,\"download_ms\":5,\"total_ms\":51}', "
            "1765000000 + i / 10, 1765000000 + i / 10, 'completed', 1765000000 + i / 10 "
            "FROM n JOIN temp.hosts AS h ON h.n = i % 1000");
    exec_or_die(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  }

  std::int64_t rows = 0;
  std::vector<std::string> hosts;
  fs::path path;
  storage::DbPool pool;
  std::shared_ptr<storage::SessionRepository> repo;
  double db_bytes = 0;
};

ListFixture& list_fixture() {
  static ListFixture f;
  return f;
}

void run_list(benchmark::State& state, std::optional<std::string> domain) {
  auto& f = list_fixture();
  core::SessionFilter filter;
  filter.domain = std::move(domain);
  filter.page = 1;
  filter.page_size = 50;
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto r = f.repo->list_sessions(filter);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    total = r->total;
    benchmark::DoNotOptimize(r->sessions.data());
  }
  state.counters["matches"] = static_cast<double>(total);
  state.counters["rows"] = static_cast<double>(f.rows);
  state.counters["MB_per_100k"] = f.db_bytes / 1e6 * 100'000.0 / static_cast<double>(f.rows);
}

void BM_ListSessions(benchmark::State& state) { run_list(state, list_fixture().hosts[417]); }
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond);

void BM_ListSessionsBroad(benchmark::State& state) { run_list(state, std::string("/v1/items/")); }
BENCHMARK(BM_ListSessionsBroad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListPageBaseline(benchmark::State& state) { run_list(state, std::nullopt); }
BENCHMARK(BM_ListPageBaseline)->Unit(benchmark::kMillisecond);

// ---- Searching after a top-up ------------------------------------------------

// The capture the top-ups start from, built once and copied for every run.
std::int64_t topup_capture_rows() {
  const char* env = ::getenv("VANTREL_BENCH_TOPUP_ROWS");
  return env != nullptr ? std::stoll(env) : 100'000;
}

fs::path topup_template() {
  const std::int64_t rows = topup_capture_rows();
  const fs::path path = bench_dir() / ("topup-" + std::to_string(rows) + ".db");
  if (fs::exists(path)) return path;
  const fs::path building = path.string() + ".building";
  fs::remove(building);
  {
    auto pool = *storage::open_storage_pool(building, storage::PoolSettings{2, 30, true});
    {
      auto lease = pool->get();
      auto& conn = **lease;
      exec_or_die(conn, "INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                        "VALUES ('bench-connection', '127.0.0.1:50123', 'https', 'active', 1765000000)");
      const std::string body = utils::base64_encode(std::string(2048, 'x'));
      vantrel::bench::insert_sessions(
          conn, rows,
          "SELECT printf('%08d-0000-4000-8000-00000000000a', i), 'bench-connection', 'https', 'GET', CASE WHEN i = 0 "
          "THEN 'https://api.example.test/needle-bench/old' ELSE 'https://api.example.test/v1/items/' || i || "
          "'?page=2' END, 200, '{\"host\":\"api.example.test\"}', 'none', '" +
              body +
              "', '{\"content-type\":\"application/json\"}', 'memory', '[]', '127.0.0.1', '50123', "
              "'api.example.test', '127.0.0.1', '443', '[]', '{\"total_ms\":51}', 1765000000 + i / 10, "
              "1765000000 + i / 10, 'completed', 1765000000 + i / 10 FROM n");
    }
    if (auto r = storage::url_index::catch_up(*pool); !r) {
      std::fprintf(stderr, "bench setup failed: %s\n", r.error().to_string().c_str());
      std::abort();
    }
    auto lease = pool->get();
    exec_or_die(**lease, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::rename(building, path);
  return path;
}

void BM_SearchAfterTopUp(benchmark::State& state) {
  const std::int64_t new_rows = topup_capture_rows() * state.range(0) / 100;
  const bool upkeep = state.range(1) != 0;
  std::string pattern = (bench_dir() / "topup-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no folder for the capture");
    return;
  }
  const fs::path dir = pattern;
  fs::copy_file(topup_template(), dir / "vantrel.db");
  double repeat_ms = 0;
  {
    auto pool = *storage::open_storage_pool(dir / "vantrel.db", storage::PoolSettings{});
    auto repo = storage::SessionRepository::create(pool, dir / "body_cache");
    if (!upkeep) pool->writes().set_upkeep(nullptr);
    core::SessionFilter filter;
    filter.page = 1;
    filter.page_size = 200;
    filter.sort_by = "created_at";
    filter.sort_order = "desc";
    filter.query.emplace().search = "needle-bench";
    auto failures = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto search = [&]() -> double {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = repo->list_sessions(filter);
      const auto t1 = std::chrono::steady_clock::now();
      if (!r || r->total != 1) state.SkipWithError("the search did not find its one session");
      return std::chrono::duration<double>(t1 - t0).count();
    };
    (void)search();  // the capture's pages warm, as in a running program
    for (auto _ : state) {
      storage::WriteQueue& queue = pool->writes();
      for (std::int64_t i = 0; i < new_rows; ++i) {
        auto record = typical_session("t-" + std::to_string(g_next_id.fetch_add(1)));
        reserve_place(queue);
        queue.queue_reserved(repo->save_request(std::move(record), [failures](utils::Result<void> r) {
          if (!r) failures->fetch_add(1);
        }));
      }
      wait_flushed(queue);
      state.SetIterationTime(search());
      repeat_ms += search() * 1e3;
    }
    if (failures->load() != 0) state.SkipWithError("a queued save failed");
  }
  state.counters["new_rows"] = static_cast<double>(new_rows);
  state.counters["repeat_ms"] = repeat_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_SearchAfterTopUp)
    ->ArgsProduct({{2, 20}, {0, 1}})
    ->ArgNames({"new_rows_pct", "upkeep"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
