// The sustained rate of the session writer against SQLite's own for the same
// rows. First a few keep-alive exchanges (a wrk-like GET of a 1 KiB file from
// an nginx-like origin of our own) run through the HTTP/1 engine and the real
// recorder, whose writer keeps their finished snapshots. Then, each on a new
// database of the program's schema (the pool's own settings):
//   loop    one thread inserts those snapshots again, each with a new "SES" id
//           and encoded by the storage row encoder, with one prepared upsert
//           statement, `--batch` rows a transaction; only the statements and
//           commits are timed, never the copying and encoding
//   writer  the same snapshots fed to the session writer (RecordWriter over
//           the pool's writer thread) by `--producers` threads that stand for
//           the io threads: each encodes on its own thread and waits only
//           while the writer's queue is full; timed by the clock
// until the table holds `--rows` rows, printing rows/s for each `--step`
// rows of both, side by side, and the writer's share of the loop's rate.
//
// The loop's knobs are there to find what SQLite gives for this schema:
//   --batch N       rows per transaction (default: the writer's own batch)
//   --sort          each transaction's rows in id order
//   --cache-kib N   the loop connection's page cache (default: the writer's)
//   --page-size N   the page size of the new database
//   --copy-back M   auto (SQLite's own checkpoints on the loop's commits),
//                   thread (as the writer does it: a second connection copies
//                   the log back every `--copy-after` pages written, and the
//                   loop itself copies the rest once the log holds
//                   `--restart-after` pages, so that it starts again), or
//                   none (the log grows; for comparison)
// The writer runs as the program runs it.
//
//   build/bench/vantrel_writer_load [--rows 1000000] [--step 100000] [--only loop|writer]
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_db.hpp"
#include "bench_exchange.hpp"
#include "core/recorder/hooks_persistence.hpp"
#include "core/recorder/session_hooks.hpp"
#include "core/storage_writer.hpp"
#include "metrics/metrics.hpp"
#include "storage/db_pool.hpp"
#include "storage/record_writer.hpp"
#include "storage/session_repo.hpp"
#include "storage/session_row.hpp"
#include "utils/broadcast.hpp"
#include "utils/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

struct Options {
  std::int64_t rows = 1'000'000;
  std::int64_t step = 100'000;
  std::string only;  // empty: both
  std::size_t batch = storage::WriteQueue::kMaxBatch;
  bool sort = false;
  std::optional<int> cache_kib;
  std::optional<int> page_size;
  std::string copy_back = "auto";
  int copy_after_frames = storage::WriteQueue::kCopyAfterFrames;
  int restart_frames = storage::WriteQueue::kRestartFrames;
  int producers = 4;
  int exchanges = 64;
  int connections = 32;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: vantrel_writer_load [--rows N] [--step N] [--only loop|writer] [--batch N] [--sort]\n"
               "       [--cache-kib N] [--page-size N] [--copy-back auto|thread|none] [--copy-after N]\n"
               "       [--restart-after N] [--producers N]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    auto number = [&]() -> std::int64_t {
      const std::string v = value();
      char* end = nullptr;
      const long long n = std::strtoll(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n <= 0) usage("not a positive number");
      return n;
    };
    if (arg == "--rows") o.rows = number();
    else if (arg == "--step") o.step = number();
    else if (arg == "--only") o.only = value();
    else if (arg == "--batch") o.batch = static_cast<std::size_t>(number());
    else if (arg == "--sort") o.sort = true;
    else if (arg == "--cache-kib") o.cache_kib = static_cast<int>(number());
    else if (arg == "--page-size") o.page_size = static_cast<int>(number());
    else if (arg == "--copy-back") o.copy_back = value();
    else if (arg == "--copy-after") o.copy_after_frames = static_cast<int>(number());
    else if (arg == "--restart-after") o.restart_frames = static_cast<int>(number());
    else if (arg == "--producers") o.producers = static_cast<int>(number());
    else usage("unknown argument");
  }
  if (!o.only.empty() && o.only != "loop" && o.only != "writer") usage("--only takes loop or writer");
  if (o.copy_back != "auto" && o.copy_back != "thread" && o.copy_back != "none") usage("bad --copy-back");
  return o;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "writer_load: %s\n", why.c_str());
  std::exit(1);
}

// ---- real snapshots ---------------------------------------------------------

// Keeps every finished session's snapshot; connection rows are taken and dropped.
class KeepingWriter final : public core::StorageWriter {
 public:
  bool queue_session(std::shared_ptr<const core::SessionData>& session, core::WriteOutcome& done,
                     core::WriterWake&) override {
    {
      std::lock_guard lock(mutex_);
      kept_.push_back(std::move(session));
    }
    kept_cv_.notify_all();
    if (done) done(utils::Result<void>{});
    return true;
  }
  bool queue_connection(core::Connection&, core::WriteOutcome& done, core::WriterWake&) override {
    if (done) done(utils::Result<void>{});
    return true;
  }
  void queue_flush(core::WriterWake done) override { done(); }
  // Waits (5 s at most) until `count` snapshots are kept, then takes them.
  std::vector<std::shared_ptr<const core::SessionData>> take(std::size_t count) {
    std::unique_lock lock(mutex_);
    kept_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return kept_.size() >= count; });
    return std::move(kept_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable kept_cv_;
  std::vector<std::shared_ptr<const core::SessionData>> kept_;
};

// nginx's answer to a GET of a 1 KiB file.
std::string origin_reply() {
  std::string body(1024, '\0');
  std::uint32_t x = 12345;
  for (char& c : body) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 02 Mar 2026 10:00:00 GMT\r\n"
         "Content-Type: application/octet-stream\r\nContent-Length: 1024\r\n"
         "Last-Modified: Mon, 02 Mar 2026 09:59:00 GMT\r\nConnection: keep-alive\r\n"
         "ETag: \"65e2f7a4-400\"\r\nAccept-Ranges: bytes\r\n\r\n" +
         body;
}

std::vector<core::SessionData> capture_exchanges(int count) {
  const std::string reply = origin_reply();
  auto writer = std::make_shared<KeepingWriter>();
  std::vector<core::SessionData> out;
  {
    utils::Runtime origin_runtime(utils::RuntimeOptions{1, 1});
    bench::Listeners origin_listener(origin_runtime);
    const auto origin = bench::add_origin(origin_listener, reply);
    utils::Runtime runtime(utils::RuntimeOptions{2, 4});
    bench::Listeners listeners(runtime);
    auto [tx, rx] = utils::broadcast::channel<core::SessionEventPtr>(64);
    core::PersistenceHook hook{nullptr, nullptr, std::nullopt, true, writer};
    hook = core::with_event_sender(std::move(hook), tx);
    auto recorder = core::SessionHooks::create(std::move(tx), std::make_shared<const core::PersistenceHook>(hook),
                                               std::make_shared<metrics::Metrics>());
    const auto proxy = bench::add_proxy(listeners, recorder, core::kDefaultBodyThresholdBytes);
    const std::string request =
        fmt::format("GET http://127.0.0.1:{0}/1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin.port());
    const int fd = bench::connect_to(proxy);
    if (fd < 0) die("cannot connect to the engine");
    std::string in;
    for (int i = 0; i < count; ++i) {
      if (!bench::one_exchange(fd, request, in)) die("an exchange through the engine failed");
    }
    // The last completion may still be on its way to the writer.
    for (auto& s : writer->take(static_cast<std::size_t>(count))) out.push_back(*s);
    ::close(fd);
  }
  if (static_cast<int>(out.size()) != count) die("the recorder did not keep every session");
  return out;
}

// Row `i`: a template's copy under a new id, on one of the connections, its
// times moving on as a run's would (ten rows a millisecond).
std::shared_ptr<const core::SessionData> make_row(const std::vector<core::SessionData>& templates,
                                                  const std::vector<std::string>& connections, std::int64_t i) {
  auto s = std::make_shared<core::SessionData>(templates[static_cast<std::size_t>(i) % templates.size()]);
  s->session_id = core::new_session_id();
  s->connection_id = connections[static_cast<std::size_t>(i) % connections.size()];
  const auto shift = static_cast<std::uint64_t>(i / 10);
  s->created_at += shift;
  if (s->completed_at) *s->completed_at += shift;
  return s;
}

// ---- the database -------------------------------------------------------------

struct Database {
  fs::path dir;
  storage::DbPool pool;
  std::shared_ptr<storage::SessionRepository> repo;
  std::vector<std::string> connections;

  Database(const Options& o, std::string_view name) {
    std::string pattern = (bench::bench_dir() / fmt::format("writer-{}-XXXXXX", name)).string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    dir = pattern;
    const fs::path file = dir / "vantrel.db";
    if (o.page_size) {
      // A page size holds only for a database that has no page yet.
      sqlite3* db = nullptr;
      if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("cannot create the database");
      const std::string sql = fmt::format("PRAGMA page_size = {}; CREATE TABLE t(x); DROP TABLE t;", *o.page_size);
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
      sqlite3_close(db);
    }
    auto opened = storage::open_storage_pool(file, storage::PoolSettings{});
    if (!opened) die(opened.error().to_string());
    pool = std::move(*opened);
    repo = storage::SessionRepository::create(pool, dir / "body_cache");
    auto lease = pool->get();
    if (!lease) die(lease.error().to_string());
    for (int c = 0; c < o.connections; ++c) {
      connections.push_back(core::new_connection_id());
      bench::exec_or_die(**lease, fmt::format("INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                                              "VALUES ('{}', '127.0.0.1:{}', 'TCP', 'active', 1765000000)",
                                              connections.back(), 40000 + c));
    }
  }
  ~Database() {
    repo.reset();
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::int64_t rows() {
    auto lease = pool->get();
    if (!lease) die(lease.error().to_string());
    auto st = (*lease)->prepare("SELECT count(*) FROM sessions");
    if (!st) die(st.error().to_string());
    auto row = st->step();
    if (!row || !*row) die("cannot count the rows");
    return st->column_int64(0);
  }
  double megabytes(const char* file = "vantrel.db") {
    std::error_code ec;
    const auto size = fs::file_size(dir / file, ec);
    return ec ? 0 : static_cast<double>(size) / 1e6;
  }
};

// Seconds at each multiple of the step (index 0: the start).
struct Marks {
  std::vector<double> at;
  std::vector<std::int64_t> rows;
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- the bare loop ----------------------------------------------------------------

// Copies the log back on a connection of its own whenever told, as the writer's copier does.
class CopyBack {
 public:
  explicit CopyBack(storage::DbPool pool) : pool_(std::move(pool)), thread_([this] { run(); }) {}
  ~CopyBack() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void wake() {
    {
      std::lock_guard lock(mutex_);
      due_ = true;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    auto lease = pool_->get();
    if (!lease) return;
    for (;;) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      lock.unlock();
      (void)sqlite3_wal_checkpoint_v2((*lease)->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }
  storage::DbPool pool_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

int count_frames(void* frames, sqlite3*, const char*, int n) {
  *static_cast<int*>(frames) = n;
  return SQLITE_OK;
}

Marks run_loop(const Options& o, const std::vector<core::SessionData>& templates, double& cpu_us_per_row) {
  Database db(o, "loop");
  auto lease = db.pool->get();
  if (!lease) die(lease.error().to_string());
  storage::Connection& conn = **lease;
  // The writer's page cache unless asked otherwise, as the writer has it.
  bench::exec_or_die(conn, o.cache_kib ? fmt::format("PRAGMA cache_size = -{}", *o.cache_kib)
                                       : std::string(storage::kWriterPragmas));
  std::optional<CopyBack> copier;
  int frames = 0;
  if (o.copy_back != "auto") {
    // Our own hook replaces SQLite's automatic checkpoints.
    sqlite3_wal_hook(conn.raw(), &count_frames, &frames);
    if (o.copy_back == "thread") copier.emplace(db.pool);
  }

  std::optional<storage::Statement> insert;
  std::string scratch;
  struct Row {
    std::shared_ptr<const core::SessionData> session;
    std::unique_ptr<storage::detail::EncodedRow> encoded;
  };
  std::vector<Row> batch;
  Marks marks;
  marks.at.push_back(0);
  marks.rows.push_back(0);
  double timed = 0;
  double cpu = 0;
  int frames_at_wake = 0;
  std::int64_t done = 0;
  while (done < o.rows) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(o.batch), o.rows - done));
    batch.clear();
    for (std::size_t k = 0; k < n; ++k) {
      Row row{make_row(templates, db.connections, done + static_cast<std::int64_t>(k)),
              std::make_unique<storage::detail::EncodedRow>()};
      if (auto r = storage::detail::encode_row(*row.encoded, *row.session, db.dir / "body_cache"); !r) {
        die(r.error().to_string());
      }
      batch.push_back(std::move(row));
    }
    if (o.sort) {
      std::sort(batch.begin(), batch.end(),
                [](const Row& a, const Row& b) { return a.session->session_id < b.session->session_id; });
    }
    const auto began = Clock::now();
    const double cpu_began = thread_cpu_seconds();
    bench::exec_or_die(conn, "BEGIN IMMEDIATE");
    for (auto& row : batch) {
      if (!insert) {
        auto st = conn.prepare(storage::detail::upsert_sql(row.encoded->present, scratch));
        if (!st) die(st.error().to_string());
        insert.emplace(std::move(*st));
      }
      auto next = storage::detail::bind_row(*insert, *row.encoded);
      if (!next) die(next.error().to_string());
      (void)insert->bind(*next, storage::detail::now_secs());
      if (auto r = insert->run(); !r) die(r.error().to_string());
      insert->reset();
    }
    bench::exec_or_die(conn, "COMMIT");
    if (copier && frames >= o.restart_frames) {
      // As the writer does: the rest of a long log copied here, so that it
      // starts again from its beginning.
      (void)sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      frames_at_wake = 0;
    } else if (copier && frames - frames_at_wake >= o.copy_after_frames) {
      frames_at_wake = frames;
      copier->wake();
    }
    if (frames < frames_at_wake) frames_at_wake = 0;
    cpu += thread_cpu_seconds() - cpu_began;
    timed += std::chrono::duration<double>(Clock::now() - began).count();
    done += static_cast<std::int64_t>(n);
    if (done / o.step != (done - static_cast<std::int64_t>(n)) / o.step || done == o.rows) {
      marks.at.push_back(timed);
      marks.rows.push_back(done);
    }
  }
  insert.reset();
  batch.clear();
  if (db.rows() != o.rows) die("the loop's table does not hold every row");
  cpu_us_per_row = cpu * 1e6 / static_cast<double>(o.rows);
  std::fprintf(stderr, "loop: database %.0f MB, log %.0f MB\n", db.megabytes(), db.megabytes("vantrel.db-wal"));
  return marks;
}

// ---- the writer -------------------------------------------------------------------

Marks run_writer(const Options& o, const std::vector<core::SessionData>& templates, double& cpu_us_per_row) {
  Database db(o, "writer");
  storage::RecordWriter writer(db.repo);
  storage::WriteQueue& queue = db.pool->writes();

  struct Progress {
    std::mutex mutex;
    std::vector<double> at;
    std::vector<std::int64_t> rows;
    std::atomic<std::int64_t> written{0};
    std::atomic<std::int64_t> failed{0};
  };
  auto progress = std::make_shared<Progress>();
  // The writer thread's CPU, read on it by a write of its own.
  auto writer_cpu = [&queue] {
    struct Probe final : storage::WriteRequest {
      std::promise<double> seconds;
      utils::Result<void> run(storage::Connection&) override {
        seconds.set_value(thread_cpu_seconds());
        return {};
      }
      void finish(utils::Result<void>) noexcept override {}
      std::string_view failure_prefix() const noexcept override { return ""; }
    };
    auto probe = std::make_unique<Probe>();
    auto answer = probe->seconds.get_future();
    core::WriterWake none;
    while (!queue.try_reserve(none)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queue.queue_reserved(std::move(probe));
    return answer.get();
  };
  const double cpu_before = writer_cpu();

  const auto start = Clock::now();
  std::atomic<std::int64_t> next{0};
  const std::int64_t step = o.step;
  const std::int64_t total = o.rows;
  auto produce = [&] {
    for (;;) {
      const std::int64_t i = next.fetch_add(1);
      if (i >= total) return;
      auto session = make_row(templates, db.connections, i);
      core::WriteOutcome done = [progress, start, step, total](utils::Result<void> r) {
        if (!r) progress->failed.fetch_add(1);
        const std::int64_t n = progress->written.fetch_add(1) + 1;
        if (n % step == 0 || n == total) {
          std::lock_guard lock(progress->mutex);
          progress->at.push_back(std::chrono::duration<double>(Clock::now() - start).count());
          progress->rows.push_back(n);
        }
      };
      for (;;) {
        core::WriterWake none;
        if (writer.queue_session(session, done, none)) break;
        auto room = std::make_shared<std::promise<void>>();
        core::WriterWake wake = [room] { room->set_value(); };
        if (writer.queue_session(session, done, wake)) break;
        room->get_future().wait();
      }
    }
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < o.producers; ++p) producers.emplace_back(produce);
  for (auto& t : producers) t.join();
  auto flushed = std::make_shared<std::promise<void>>();
  writer.queue_flush([flushed] { flushed->set_value(); });
  flushed->get_future().wait();
  cpu_us_per_row = (writer_cpu() - cpu_before) * 1e6 / static_cast<double>(o.rows);
  if (progress->failed.load() != 0) die(fmt::format("{} writes failed", progress->failed.load()));
  if (db.rows() != o.rows) die("the writer's table does not hold every row");
  std::fprintf(stderr, "writer: database %.0f MB, log %.0f MB\n", db.megabytes(), db.megabytes("vantrel.db-wal"));
  Marks marks;
  marks.at.push_back(0);
  marks.rows.push_back(0);
  std::lock_guard lock(progress->mutex);
  marks.at.insert(marks.at.end(), progress->at.begin(), progress->at.end());
  marks.rows.insert(marks.rows.end(), progress->rows.begin(), progress->rows.end());
  return marks;
}

double rate(const Marks& m, std::size_t i) {
  const double seconds = m.at[i] - m.at[i - 1];
  return seconds > 0 ? static_cast<double>(m.rows[i] - m.rows[i - 1]) / seconds : 0;
}

double overall(const Marks& m) { return m.at.back() > 0 ? static_cast<double>(m.rows.back()) / m.at.back() : 0; }

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto templates = capture_exchanges(o.exchanges);
  {
    storage::detail::EncodedRow row;
    if (auto r = storage::detail::encode_row(row, templates.front(), bench::bench_dir()); !r) {
      die(r.error().to_string());
    }
    std::size_t bytes = 0;
    for (const auto& v : row.values) bytes += v.kind == storage::detail::ColumnValue::Kind::Text ? v.text.size() : 8;
    std::fprintf(stderr, "%zu exchanges captured; a row holds about %zu bytes\n", templates.size(), bytes);
  }
  std::printf("session writer against a bare insert loop, %lld rows (loop: %zu a transaction%s%s%s, copy-back %s)\n",
              static_cast<long long>(o.rows), o.batch, o.sort ? ", in id order" : "",
              o.cache_kib ? fmt::format(", cache {} KiB", *o.cache_kib).c_str() : "",
              o.page_size ? fmt::format(", pages of {} B", *o.page_size).c_str() : "", o.copy_back.c_str());
  Marks loop;
  Marks written;
  double loop_cpu = 0;
  double writer_cpu = 0;
  if (o.only != "writer") loop = run_loop(o, templates, loop_cpu);
  if (o.only != "loop") written = run_writer(o, templates, writer_cpu);
  std::printf("%12s %12s %12s %8s\n", "rows", "loop rows/s", "writer/s", "share");
  const std::size_t points = std::max(loop.rows.size(), written.rows.size());
  for (std::size_t i = 1; i < points; ++i) {
    const bool has_loop = i < loop.rows.size();
    const bool has_writer = i < written.rows.size();
    const std::int64_t rows = has_loop ? loop.rows[i] : written.rows[i];
    const double l = has_loop ? rate(loop, i) : 0;
    const double w = has_writer ? rate(written, i) : 0;
    std::printf("%12lld %12.0f %12.0f %7s\n", static_cast<long long>(rows), l, w,
                has_loop && has_writer && l > 0 ? fmt::format("{:.0f}%", 100 * w / l).c_str() : "-");
  }
  const double l = loop.rows.empty() ? 0 : overall(loop);
  const double w = written.rows.empty() ? 0 : overall(written);
  std::printf("%12s %12.0f %12.0f %7s\n", "all", l, w, l > 0 && w > 0 ? fmt::format("{:.0f}%", 100 * w / l).c_str() : "-");
  std::printf("CPU of the inserting thread per row: loop %.1f us, writer %.1f us\n", loop_cpu, writer_cpu);
  return 0;
}
