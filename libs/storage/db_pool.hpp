// The fixed-size pool of SQLite connections to the session database. Every
// connection is opened on the pool's own worker threads and configured with
// the same PRAGMA batch; a checkout tests the connection with "SELECT 1".
// All calls block: run them on the blocking pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/pool_clock.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_queue.hpp"
#include "utils/error.hpp"

namespace vantrel::storage {

struct PoolSettings {
  std::uint32_t pool_max_size = 16;
  std::uint64_t connection_timeout_secs = 30;
  bool run_migrations = true;
};

// Run once on every newly opened connection.
inline constexpr std::string_view kConnectionPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "            PRAGMA busy_timeout = 5000;\n"
    "            PRAGMA synchronous = NORMAL;\n"
    "            PRAGMA foreign_keys = ON;";

// Run after them: statement journals stay in memory (a save inside a batch
// would otherwise write one to a temporary file); the log is copied back into
// the database every 10,000 pages rather than every 1,000, so the pages a busy
// capture rewrites again and again are copied once; and each connection may
// cache 16 MB of pages (SQLite's 2 MB hold less than one filtered listing reads).
inline constexpr std::string_view kTuningPragmas =
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA wal_autocheckpoint = 10000;\n"
    "PRAGMA cache_size = -16000;";

// The writer's connection keeps a smaller cache: its inserts touch the tree's
// inner pages again and again, which a few megabytes hold, and the leaves of a
// random id land all over the table, which no cache of a sensible size holds.
// Measured with bench/writer_load, 4 MB writes as fast as 16 MB.
inline constexpr std::string_view kWriterPragmas = "PRAGMA cache_size = -4000;";

// The pool's inner timings; the defaults are the program's, tests shorten them.
struct PoolTimings {
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds reap_interval = std::chrono::seconds(30);
  std::chrono::milliseconds retry_delay = std::chrono::milliseconds(200);
  // A connection idle this long gives its page cache back: the caches are
  // large, and after a burst of traffic every pooled connection would
  // otherwise keep its own for good.
  std::chrono::milliseconds cache_release_after = std::chrono::seconds(2);
  // Where the pool reads the time and waits; none is the steady clock.
  std::shared_ptr<PoolClock> clock;
};

class Pool;
using DbPool = std::shared_ptr<Pool>;

class Pool : public std::enable_shared_from_this<Pool> {
  struct Private {};

 public:
  // One checked-out connection; returns to the pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Connection& operator*() const noexcept { return *conn_; }
    Connection* operator->() const noexcept { return conn_.get(); }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point born);
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point born_;
  };

  Pool(Private, std::string path, PoolSettings settings, PoolTimings timings);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits up to connection_timeout_secs for a tested connection. The error is a
  // DatabaseError with the pool's text: "timed out waiting for connection",
  // then ": " and the last opening error when there was one.
  utils::Result<Lease> get();

  // Connections open now, idle or checked out.
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  std::uint32_t max_size() const noexcept { return settings_.pool_max_size; }

  // A new connection configured like the pooled ones, outside the pool. Blocks.
  utils::Result<Connection> open_connection();
  // The writer's own: as above, with the writer's smaller page cache.
  utils::Result<Connection> open_writer_connection();

  // Every write of the repositories goes through this one writer (see write_queue.hpp).
  WriteQueue& writes() noexcept { return writes_; }

  friend utils::Result<DbPool> open_storage_pool(const std::filesystem::path& path, const PoolSettings& settings,
                                                 const PoolTimings& timings);

 private:
  struct Idle;
  struct State;
  void start();
  void stop();
  void worker();
  utils::Result<void> wait_filled();
  void release(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point born);
  // Called with the state's lock held.
  std::string timeout_text() const;

  std::string path_;
  PoolSettings settings_;
  PoolTimings timings_;
  PoolClock& clock_;
  std::unique_ptr<State> state_;
  // Last, so it stops first, while the rest of the pool is still there.
  WriteQueue writes_;
};

// A DatabaseError reading `prefix` and the cause's text ("Failed to save
// session: " and SQLite's message): the form of every storage failure.
utils::ProxyError prefixed_error(std::string_view prefix, std::string_view cause);
inline utils::ProxyError prefixed_error(std::string_view prefix, const utils::ProxyError& cause) {
  return prefixed_error(prefix, cause.text());
}

// A connection for one repository operation; failing, "Failed to get DB
// connection: " and the pool's text.
utils::Result<Pool::Lease> checkout(Pool& pool);

// Creates the database's folder (0700) and file (0600) when missing, opens
// pool_max_size connections and, when asked, applies the pending migrations.
utils::Result<DbPool> open_storage_pool(const std::filesystem::path& path, const PoolSettings& settings,
                                        const PoolTimings& timings = {});

}  // namespace vantrel::storage
