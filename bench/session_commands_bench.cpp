// The session list as the interface asks for it: one call of the
// `list_sessions` command (arguments parsed from the call's JSON text, the
// proxy manager's mutex, the store's query on the blocking pool, the answer
// written as JSON) over a database of VANTREL_BENCH_LIST_ROWS sessions
// (1,000,000 unless set; built once into $TMPDIR/vantrel-bench and reused).
// Sessions spread over 1000 hosts, so a host filter matches about 1 in 1000.
//
// BM_ListSessionsCommand: a page of 50 with a host filter, newest first.
// BM_ListSessionsCommandNarrowed: the same host, also by method and status.
// BM_ListPlainSelect: the baseline, the same page as one plain SELECT (the
// host as a LIKE pattern, every column read) on a connection of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/command_call.hpp"
#include "api/commands.hpp"
#include "bench_db.hpp"
#include "core/config_store.hpp"
#include "core/proxy_manager.hpp"
#include "platform/instance_lock.hpp"
#include "storage/connection_repo.hpp"
#include "storage/db_pool.hpp"
#include "storage/session_repo.hpp"
#include "utils/base64.hpp"
#include "utils/broadcast.hpp"
#include "utils/json/parse.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace session_commands_bench {
namespace {

namespace fs = std::filesystem;
using vantrel::bench::bench_dir;
using vantrel::bench::exec_or_die;
namespace api = vantrel::app::api;
using namespace vantrel;

std::string host_name(int i) {
  std::mt19937 rnd(static_cast<std::uint32_t>(i) * 2654435761u + 17);
  const char* kinds[] = {"api", "www", "cdn", "static", "img"};
  const char* tlds[] = {"com", "net", "org", "io", "dev", "test"};
  std::string h;
  const int len = 4 + static_cast<int>(rnd() % 6);
  for (int k = 0; k < len; ++k) h.push_back(static_cast<char>('a' + rnd() % 26));
  return std::string(kinds[rnd() % 5]) + "." + h + std::to_string(i) + "." + tlds[rnd() % 6];
}

// Rows as the capture stores them: a small response body inline, headers,
// timing, the client; every tenth request a POST, every twentieth a 404.
void fill(storage::Connection& conn, std::int64_t rows) {
  exec_or_die(conn, "INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                    "VALUES ('c', '127.0.0.1:50000', 'https', 'completed', 1765000000)");
  exec_or_die(conn, "CREATE TEMP TABLE hosts (n INTEGER PRIMARY KEY, host TEXT NOT NULL)");
  for (int i = 0; i < 1000; ++i) {
    exec_or_die(conn, "INSERT INTO temp.hosts VALUES (" + std::to_string(i) + ", '" + host_name(i) + "')");
  }
  const std::string body = utils::base64_encode(std::string(1024, 'x'));
  vantrel::bench::insert_sessions(
      conn, rows,
      "SELECT printf('SES%032d', i), 'c', 'https', CASE WHEN i % 10 = 0 THEN 'POST' ELSE 'GET' END, "
      "'https://' || h.host || '/v1/items/' || i || '?page=' || (i % 13), "
      "CASE WHEN i % 20 = 0 THEN 404 ELSE 200 END, "
      "'{\"host\":\"' || h.host || '\",\"user-agent\":\"curl/8.0\",\"accept\":\"*/*\"}', 'none', '" +
          body +
          "', '{\"content-type\":\"application/json\",\"content-length\":\"1024\"}', 'memory', '[]', "
          "'127.0.0.1', '50000', h.host, '127.0.0.1', '443', '[]', "
          "'{\"timestamp_accepted_ms\":0,\"dns_ms\":1,\"tcp_ms\":2,\"tls_ms\":3,\"ttfb_ms\":40,"
          "\"download_ms\":5,\"total_ms\":51}', "
          "1765000000 + i / 10, 1765000000 + i / 10, 'completed', 1765000000 + i / 10 "
          "FROM n JOIN temp.hosts AS h ON h.n = i % 1000");
  exec_or_die(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// The program's proxy manager over the benchmark's database, behind the
// command layer, never listening.
struct CommandFixture {
  CommandFixture() {
    const char* env = ::getenv("VANTREL_BENCH_LIST_ROWS");
    rows = env != nullptr ? std::stoll(env) : 1'000'000;
    const fs::path dir = bench_dir();
    db_path = dir / ("commands-list-" + std::to_string(rows) + ".db");
    const bool fresh = !fs::exists(db_path);
    pool = *storage::open_storage_pool(db_path, storage::PoolSettings{4, 30, true});
    if (fresh) {
      auto lease = pool->get();
      fill(**lease, rows);
    }
    std::string pattern = (dir / "commands-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) scratch = pattern;

    core::ProxyManagerServices services;
    services.config.host = "127.0.0.1";
    services.body_cache_dir = scratch / "body_cache";
    services.persistence =
        *core::init_config_store(scratch / "vantrel.dat", core::ConfigStoreOptions{nullptr, scratch});
    services.session_storage = storage::SessionRepository::create(pool, scratch / "body_cache");
    services.connection_storage = storage::ConnectionRepository::create(pool);
    services.metrics = std::make_shared<metrics::Metrics>();
    services.instance_lock = std::make_shared<platform::InstanceLock>(scratch / "vantrel.lock");
    auto manager = utils::block_on(runtime, core::ProxyManager::create(std::move(services)));
    if (!manager) std::abort();
    managed->manage(std::make_shared<const app::ProxyState>(app::ProxyState{
        .proxy = std::make_shared<app::LockedProxyManager>(*manager),
        .session_events = utils::broadcast::channel<core::SessionEventPtr>(4).first,
        .system_proxy_events = utils::broadcast::channel<platform::SystemProxyStatus>(4).first,
        .system_proxy = {},
        .breakpoint_manager = nullptr,
        .config_store = nullptr,
        .services = nullptr}));
    // The first filtered listing after a start brings the URL index up to
    // date with the rows saved since (here: all of them); the figures are of
    // the listings after it.
    if (!call("list_sessions", R"({"filter":{"domain":"warm-up","page_size":1}})").ok) std::abort();
  }
  ~CommandFixture() {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }

  // One call as the interface server makes it, answered.
  api::Answer call(std::string_view command, std::string_view args) {
    auto payload = utils::json::parse(args);
    if (!payload) std::abort();
    std::promise<api::Answer> answered;
    auto answer = answered.get_future();
    api::invoke_handler(api::CommandCall{std::string(command), std::move(*payload),
                                         api::Caller{managed, runtime.executor()},
                                         [&answered](api::Answer a) { answered.set_value(std::move(a)); }});
    return answer.get();
  }

  std::int64_t rows = 0;
  fs::path db_path;
  fs::path scratch;
  storage::DbPool pool;
  std::shared_ptr<api::ManagedState> managed = std::make_shared<api::ManagedState>();
  // Last, so it goes first: no task outlives the objects above.
  utils::Runtime runtime{utils::RuntimeOptions{2, 4}};
};

CommandFixture& fixture() {
  static CommandFixture f;
  return f;
}

void run_command(benchmark::State& state, const std::string& filter) {
  auto& f = fixture();
  const std::string args = R"({"filter":)" + filter + "}";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const api::Answer answer = f.call("list_sessions", args);
    if (!answer.ok) {
      state.SkipWithError(answer.text.c_str());
      break;
    }
    bytes = answer.text.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["rows"] = static_cast<double>(f.rows);
}

void BM_ListSessionsCommand(benchmark::State& state) {
  run_command(state, R"({"domain":")" + host_name(417) + R"(","page":1,"page_size":50})");
}
BENCHMARK(BM_ListSessionsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListSessionsCommandNarrowed(benchmark::State& state) {
  run_command(state,
              R"({"domain":")" + host_name(417) + R"(","method":"GET","status_code":200,"page":1,"page_size":50})");
}
BENCHMARK(BM_ListSessionsCommandNarrowed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListPlainSelect(benchmark::State& state) {
  auto& f = fixture();
  auto lease = f.pool->get();
  auto st = (*lease)->prepare(
      "SELECT * FROM sessions WHERE url LIKE ? ORDER BY created_at DESC LIMIT 50 OFFSET 0");
  if (!st) {
    state.SkipWithError(st.error().to_string().c_str());
    return;
  }
  const std::string pattern = "%" + host_name(417) + "%";
  std::size_t bytes = 0;
  for (auto _ : state) {
    st->reset();
    (void)st->bind(1, std::string_view(pattern));
    bytes = 0;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      for (int c = 0; c < st->column_count(); ++c) bytes += st->column_text(c).size();
    }
  }
  state.counters["bytes_read"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListPlainSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace session_commands_bench
