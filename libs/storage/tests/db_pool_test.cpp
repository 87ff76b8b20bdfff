#include "storage/db_pool.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/tests/platform_test_support.hpp"
#include "storage/migrations.hpp"
#include "storage/tests/manual_pool_clock.hpp"
#include "support/log_capture.hpp"

namespace vantrel::storage {
namespace {

using namespace std::chrono_literals;
using platform::testing_support::TempDir;
using testing_support::LogCapture;
using testing_support::ManualPoolClock;

// The pool's three workers, each waiting on the clock once the pool is full.
constexpr std::size_t kWorkers = 3;

PoolTimings manual_timings(const std::shared_ptr<ManualPoolClock>& clock) {
  PoolTimings timings;
  timings.clock = clock;
  return timings;
}

constexpr const char* kTarget = "vantrel_storage::pool";

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string scalar(Connection& conn, const char* sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st || !st->step().value_or(false)) return "<none>";
  return st->column_text(0);
}

PoolSettings settings(std::uint32_t size, bool migrate = true, std::uint64_t timeout = 5) {
  return PoolSettings{size, timeout, migrate};
}

class DbPoolTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path db_path() const { return dir_.path() / "data" / "db" / "vantrel.db"; }
};

TEST_F(DbPoolTest, FreshFolderGetsPrivateFilesSchemaAndBothLogLines) {
  LogCapture logs;
  auto pool = open_storage_pool(db_path(), settings(3));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->open_connections(), 3u);
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{"Database migrations completed",
                                      "Database initialized at: " + db_path().string() +
                                          " (pool_size: 3, timeout: 5s)"}));
  {
    auto lease = (*pool)->get();
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(scalar(**lease, "SELECT count(*) FROM schema_migrations"), "9");
    ASSERT_TRUE((*lease)->exec("INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                               "VALUES ('c', 'a', 'http', 'open', 1)"));
  }
  EXPECT_EQ(mode_of(dir_.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(db_path().parent_path()), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(db_path().string() + suffix), 0600u) << suffix;
  }
}

TEST_F(DbPoolTest, ReopeningAnUpToDateDatabaseRunsNothingButStillLogs) {
  ASSERT_TRUE(open_storage_pool(db_path(), settings(1)));
  LogCapture logs;
  auto pool = open_storage_pool(db_path(), settings(2));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_TRUE(logs.contains("Database migrations completed"));
  auto lease = (*pool)->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT count(*) FROM schema_migrations"), "9");
}

TEST_F(DbPoolTest, WithoutMigrationsNothingIsCreated) {
  LogCapture logs;
  auto pool = open_storage_pool(db_path(), settings(2, false));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_FALSE(logs.contains("Database migrations completed"));
  EXPECT_TRUE(logs.contains("Database initialized at: "));
  auto lease = (*pool)->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT count(*) FROM sqlite_master"), "0");
  auto r = (*lease)->exec("SELECT id FROM sessions");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no such table: sessions");
}

TEST_F(DbPoolTest, EveryConnectionCarriesThePragmas) {
  auto pool = open_storage_pool(db_path(), settings(4));
  ASSERT_TRUE(pool);
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 4; ++i) {
    auto lease = (*pool)->get();
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(scalar(**lease, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(**lease, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(scalar(**lease, "PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(scalar(**lease, "PRAGMA foreign_keys"), "1");
    leases.push_back(std::move(*lease));
  }
}

// Pages a connection read stay cached while it works; once it has been idle a
// while they are given back.
TEST_F(DbPoolTest, AnIdleConnectionGivesItsPageCacheBack) {
  auto clock = std::make_shared<ManualPoolClock>();
  PoolTimings timings = manual_timings(clock);
  auto pool = open_storage_pool(db_path(), settings(1), timings);
  ASSERT_TRUE(pool) << pool.error();
  const auto cache_used = [](Connection& c) {
    int used = 0, highwater = 0;
    sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
    return used;
  };
  int filled = 0;
  {
    auto lease = (*pool)->get();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec("CREATE TABLE filler(x BLOB); "
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                               "INSERT INTO filler SELECT randomblob(1000) FROM n;"));
    EXPECT_EQ(scalar(**lease, "SELECT count(*) FROM filler"), "2000");
    filled = cache_used(**lease);
    ASSERT_GT(filled, 1'000'000);
  }
  const auto after_idling = [&](std::chrono::milliseconds idle) {
    clock->advance(idle);
    clock->settle(kWorkers);
    auto lease = (*pool)->get();
    EXPECT_TRUE(lease);
    return lease ? cache_used(**lease) : -1;
  };
  // Just short of the limit the cache stays; a checkout then starts the idle
  // time anew, and once the limit has passed the pages are given back.
  EXPECT_GE(after_idling(timings.cache_release_after - 1ms), filled);
  const int after = after_idling(timings.cache_release_after);
  EXPECT_LT(after, filled / 4) << "cache of " << filled << " bytes, still " << after << " after idling";
}

TEST_F(DbPoolTest, ExhaustedPoolTimesOutAndRecoversOnRelease) {
  auto clock = std::make_shared<ManualPoolClock>();
  auto pool = open_storage_pool(db_path(), settings(2, true, 1), manual_timings(clock));
  ASSERT_TRUE(pool);
  auto a = (*pool)->get();
  auto b = (*pool)->get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*pool)->idle_connections(), 0u);

  // The waiter gives up exactly when its second has passed.
  auto c = std::async(std::launch::async, [&] { return (*pool)->get(); });
  clock->await_waiting(kWorkers + 1);
  clock->advance(999ms);
  clock->settle(kWorkers + 1);
  EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);
  clock->advance(1ms);
  auto timed_out = c.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), utils::ProxyError::Kind::DatabaseError);
  EXPECT_EQ(timed_out.error().text(), "timed out waiting for connection");

  // A waiter is woken by the release: the clock does not move.
  auto d = std::async(std::launch::async, [&] { return (*pool)->get(); });
  clock->await_waiting(kWorkers + 1);
  { auto gone = std::move(*a); }
  auto got = d.get();
  EXPECT_TRUE(got) << got.error();
}

// Each retry fails alike (the link leads into a folder that is not there):
// the cause is logged once, not once per attempt.
TEST_F(DbPoolTest, UnopenableFileTimesOutWithSqlitesMessage) {
  std::filesystem::create_directories(db_path().parent_path());
  std::filesystem::create_symlink(dir_.path() / "gone" / "vantrel.db", db_path());
  LogCapture logs;
  auto pool = open_storage_pool(db_path(), settings(2, true, 1));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().text(), "timed out waiting for connection: unable to open database file");
  EXPECT_EQ(logs.count_containing("ERROR vantrel_storage::pool: unable to open database file"), 1u)
      << logs.joined();
}

// What stands in the file's place and is no file ends the opening at once,
// under the default wait, with one error that says what is there.
TEST_F(DbPoolTest, AFolderOrAPipeInTheFilesPlaceEndsTheOpeningAtOnce) {
  std::filesystem::create_directories(db_path());
  const auto pipe = dir_.path() / "pipe.db";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::string text;
  };
  const Case cases[] = {
      {db_path(), db_path().string() + " is a folder, not an SQLite database file"},
      {pipe, pipe.string() + " is not a regular file, so it holds no SQLite database"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    auto pool = open_storage_pool(c.path, settings(4, true, 30));
    ASSERT_FALSE(pool) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(pool.error().kind(), utils::ProxyError::Kind::DatabaseError);
    EXPECT_EQ(pool.error().text(), c.text);
    EXPECT_EQ(logs.count_containing("ERROR"), 0u) << logs.joined();
  }
}

// No retry can make such a file a database: the opening ends at once, with
// one error naming the file and no line per attempt.
TEST_F(DbPoolTest, AFileThatIsNoDatabaseEndsTheOpeningAtOnce) {
  std::filesystem::create_directories(db_path().parent_path());
  platform::testing_support::write_file(db_path(), std::string(8192, 'x'));
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  auto pool = open_storage_pool(db_path(), settings(4, true, 30));
  ASSERT_FALSE(pool);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(pool.error().kind(), utils::ProxyError::Kind::DatabaseError);
  EXPECT_EQ(pool.error().text(), db_path().string() + " is not an SQLite database (file is not a database)");
  EXPECT_EQ(logs.count_containing("file is not a database"), 0u) << logs.joined();
}

TEST_F(DbPoolTest, BadSettingsAndPathsAreRefused) {
  platform::testing_support::write_file(dir_.path() / "file", "x");
  struct Case {
    std::filesystem::path path;
    PoolSettings settings;
    utils::ProxyError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {db_path(), settings(0), utils::ProxyError::Kind::InvalidConfig, "database pool_max_size must be at least 1"},
      {db_path(), settings(1, true, 0), utils::ProxyError::Kind::InvalidConfig,
       "database connection_timeout_secs must be at least 1"},
      {dir_.path() / "bad\xff" / "x.db", settings(1), utils::ProxyError::Kind::DatabaseError,
       "Invalid database path"},
  };
  for (const auto& c : cases) {
    auto pool = open_storage_pool(c.path, c.settings);
    ASSERT_FALSE(pool) << c.text;
    EXPECT_EQ(pool.error().kind(), c.kind) << c.text;
    EXPECT_EQ(pool.error().text(), c.text);
  }
  // A parent that is a file: the operating system's error.
  auto pool = open_storage_pool(dir_.path() / "file" / "db" / "x.db", settings(1));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), utils::ProxyError::Kind::Io) << pool.error();
}

TEST_F(DbPoolTest, FailingMigrationEndsTheOpening) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    auto conn = Connection::open(db_path().string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run_migrations(*conn, embedded_migrations().first(1)));
    ASSERT_TRUE(conn->exec("ALTER TABLE sessions ADD COLUMN dns_source TEXT"));
  }
  auto pool = open_storage_pool(db_path(), settings(1));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().text(), "Failed to run migrations: duplicate column name: dns_source");
  auto conn = Connection::open(db_path().string());
  ASSERT_TRUE(conn);
  EXPECT_EQ(scalar(*conn, "SELECT max(version) FROM schema_migrations"), "20260227000004addsessionprocessiconpath");
}

TEST_F(DbPoolTest, IdleAndOldConnectionsAreReplaced) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds max_lifetime;
    std::chrono::milliseconds idle;  // between the release and the next checkout
    bool replaced;
  };
  const Case cases[] = {
      {"idle just short of its limit", 100ms, std::chrono::minutes(30), 99ms, false},
      {"idle timeout", 100ms, std::chrono::minutes(30), 100ms, true},
      {"max lifetime", std::chrono::minutes(10), 150ms, 150ms, true},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualPoolClock>();
    PoolTimings timings = manual_timings(clock);
    timings.idle_timeout = c.idle_timeout;
    timings.max_lifetime = c.max_lifetime;
    timings.reap_interval = 20ms;
    const auto path = dir_.path() / c.name / "x.db";
    auto pool = open_storage_pool(path, settings(1), timings);
    ASSERT_TRUE(pool) << c.name << ": " << pool.error();
    {
      auto lease = (*pool)->get();
      ASSERT_TRUE(lease);
      ASSERT_TRUE((*lease)->exec("PRAGMA cache_size = 77"));
    }
    // The connection carrying the mark must be gone past its limit, a freshly
    // configured one in its place.
    clock->advance(c.idle);
    clock->settle(kWorkers);
    auto lease = (*pool)->get();
    ASSERT_TRUE(lease) << c.name;
    EXPECT_EQ(scalar(**lease, "PRAGMA cache_size") != "77", c.replaced) << c.name;
    EXPECT_EQ(scalar(**lease, "PRAGMA busy_timeout"), "5000") << c.name;
    EXPECT_EQ(scalar(**lease, "PRAGMA foreign_keys"), "1") << c.name;
    EXPECT_EQ((*pool)->open_connections(), 1u) << c.name;
  }
}

TEST_F(DbPoolTest, ConnectionFailingTheCheckoutTestIsReplaced) {
  auto pool = open_storage_pool(db_path(), settings(1));
  ASSERT_TRUE(pool);
  {
    auto lease = (*pool)->get();
    ASSERT_TRUE(lease);
    // Too short a statement limit for "SELECT 1": the probe must fail.
    sqlite3_limit((*lease)->raw(), SQLITE_LIMIT_SQL_LENGTH, 4);
  }
  LogCapture logs;
  auto lease = (*pool)->get();
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(scalar(**lease, "SELECT 1"), "1");
  EXPECT_EQ(scalar(**lease, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(logs.count_containing("ERROR vantrel_storage::pool: string or blob too big"), 1u) << logs.joined();
  EXPECT_EQ((*pool)->open_connections(), 1u);
}

TEST_F(DbPoolTest, WriterBlockedPastTheBusyTimeoutFailsAndLosesNothing) {
  auto pool = open_storage_pool(db_path(), settings(1));
  ASSERT_TRUE(pool);
  auto other = Connection::open(db_path().string());
  ASSERT_TRUE(other);
  constexpr const char* kInsertA =
      "INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES ('a', 'x', 'http', 'open', 1)";
  constexpr const char* kInsertB =
      "INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES ('b', 'x', 'http', 'open', 1)";
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(other->exec(kInsertA));
  auto lease = (*pool)->get();
  ASSERT_TRUE(lease);
  const auto start = std::chrono::steady_clock::now();
  auto blocked = (*lease)->exec(kInsertB);
  ASSERT_FALSE(blocked);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_EQ(blocked.error().text(), "database is locked");
  ASSERT_TRUE(other->exec("COMMIT"));
  ASSERT_TRUE((*lease)->exec(kInsertB));
  EXPECT_EQ(scalar(**lease, "SELECT group_concat(id) FROM (SELECT id FROM connections ORDER BY id)"), "a,b");
}

TEST_F(DbPoolTest, WriterKilledMidTransactionLeavesASoundDatabase) {
  ASSERT_TRUE(open_storage_pool(db_path(), settings(1)));  // schema; the pool's threads end here
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto conn = Connection::open(db_path().string());
    if (!conn || !conn->exec(kConnectionPragmas)) ::_exit(2);
    if (!conn->exec("BEGIN")) ::_exit(3);
    for (int i = 0; i < 100; ++i) {
      const std::string sql = "INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES ('k" +
                              std::to_string(i) + "', 'a', 'http', 'open', 1)";
      if (!conn->exec(sql)) ::_exit(4);
    }
    if (!conn->exec("COMMIT") || !conn->exec("BEGIN")) ::_exit(5);
    for (long i = 0;; ++i) {
      const std::string sql = "INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES ('u" +
                              std::to_string(i) + "', 'a', 'http', 'open', 1)";
      if (!conn->exec(sql)) ::_exit(6);
      if (i == 5000) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer ended before its transaction was under way";
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto pool = open_storage_pool(db_path(), settings(1));
  ASSERT_TRUE(pool) << pool.error();
  auto lease = (*pool)->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(**lease, "SELECT count(*) FROM connections"), "100");
}

TEST_F(DbPoolTest, FullDiskGivesAClearErrorAndNoCorruptFile) {
  ASSERT_TRUE(open_storage_pool(db_path(), settings(1)));  // schema; the pool's threads end here
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // A file-size limit stands in for a full disk; the signal would kill the writer.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1 << 20, 1 << 20};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto conn = Connection::open(db_path().string());
    if (!conn || !conn->exec(kConnectionPragmas)) ::_exit(3);
    const std::string big(4000, 'x');
    for (int i = 0;; ++i) {
      auto st = conn->prepare(
          "INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES (?, ?, 'http', 'open', 1)");
      if (!st || !st->bind(1, std::int64_t{i}) || !st->bind(2, std::string_view(big))) ::_exit(4);
      if (auto r = st->run(); !r) {
        const auto& text = r.error().text();
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
      }
    }
  }
  ::close(report[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(text == "database or disk is full" || text == "disk I/O error") << text;

  auto pool = open_storage_pool(db_path(), settings(1));
  ASSERT_TRUE(pool) << pool.error();
  auto lease = (*pool)->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "PRAGMA integrity_check"), "ok");
  EXPECT_NE(scalar(**lease, "SELECT count(*) FROM connections"), "0");
}

}  // namespace
}  // namespace vantrel::storage
