#include "storage/db_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>
#include <vector>

#include "platform/dirs.hpp"
#include "storage/migrations.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::storage {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `done` or a notification, never for a deadline.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

class SteadyPoolClock final : public PoolClock {
 public:
  time_point now() const override { return Clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  utils::FunctionRef<bool()> done) override {
    if (deadline == kNoDeadline) {
      cv.wait(lock, done);
      return true;
    }
    return cv.wait_until(lock, deadline, done);
  }
};

const auto& pool_log() {
  static const auto log = utils::log::logger("vantrel_storage::pool");
  return log;
}

constexpr int kWorkerThreads = 3;

// SQLite gives the WAL and SHM files the main file's mode, so creating the
// main file 0600 keeps all three private.
void create_private_file(const std::string& path) {
  if (path.starts_with("file:") || path == ":memory:" || path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Any failure (it exists, no permission) is left for SQLite to report.
}

// A file that is there but holds no SQLite database: no retry can change that.
bool not_a_database(const Connection& conn) { return sqlite3_errcode(conn.raw()) == SQLITE_NOTADB; }

utils::Result<Connection> open_configured(const std::string& path, std::mutex& configuring,
                                          bool* refused = nullptr) {
  auto conn = Connection::open(path);
  if (!conn) return conn;
  // Switching a new file to WAL needs an exclusive lock. Two connections of
  // ours doing it side by side deadlock, and SQLite then answers "database is
  // locked" at once instead of waiting; so the pool runs one batch at a time,
  // and the busy timeout covers other processes.
  conn->set_busy_timeout(5000);
  std::lock_guard lock(configuring);
  if (auto r = conn->exec(kConnectionPragmas); !r) {
    if (refused != nullptr) *refused = not_a_database(*conn);
    return utils::fail(std::move(r.error()));
  }
  if (auto r = conn->exec(kTuningPragmas); !r) return utils::fail(std::move(r.error()));
  return conn;
}

}  // namespace

const std::shared_ptr<PoolClock>& PoolClock::steady() {
  // Never destroyed: a pool's threads read it until the pool closes, and a
  // program that exits at once (a request held by a rule) runs the static
  // destructors while they still do.
  static const auto* clock = new std::shared_ptr<PoolClock>(std::make_shared<SteadyPoolClock>());
  return *clock;
}

struct Pool::Idle {
  std::unique_ptr<Connection> conn;
  Clock::time_point born;
  Clock::time_point last_used;
  bool cache_released = false;
};

struct Pool::State {
  mutable std::mutex mutex;
  std::condition_variable available;  // a connection was opened or released
  std::condition_variable work;       // a worker should open or reap
  std::mutex configuring;             // one PRAGMA batch at a time
  std::deque<Idle> idle;
  std::size_t open = 0;     // idle and checked out
  std::size_t opening = 0;  // being opened by a worker now
  bool stopping = false;
  std::optional<std::string> last_error;
  std::optional<std::string> logged_error;  // since the last connection that opened
  // The file is no database: nothing more is tried and the opening ends at once.
  std::optional<std::string> refused;
  std::vector<std::thread> threads;
};

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, Clock::time_point born)
    : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), born_(other.born_) {}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_), born_);
}

Pool::Pool(Private, std::string path, PoolSettings settings, PoolTimings timings)
    : path_(std::move(path)),
      settings_(settings),
      timings_(timings),
      clock_(timings_.clock ? *timings_.clock : *PoolClock::steady()),
      state_(std::make_unique<State>()),
      writes_([this] { return open_writer_connection(); }, WriteQueue::kDefaultCapacity,
              timings.cache_release_after) {}

utils::Result<Connection> Pool::open_connection() { return open_configured(path_, state_->configuring); }

utils::Result<Connection> Pool::open_writer_connection() {
  auto conn = open_connection();
  if (!conn) return conn;
  if (auto r = conn->exec(kWriterPragmas); !r) return utils::fail(std::move(r.error()));
  return conn;
}

Pool::~Pool() { stop(); }

void Pool::start() {
  for (int i = 0; i < kWorkerThreads; ++i) state_->threads.emplace_back([this] { worker(); });
}

void Pool::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_all();
  state_->available.notify_all();
  for (auto& t : state_->threads) {
    if (t.joinable()) t.join();
  }
  state_->threads.clear();
  state_->idle.clear();
}

void Pool::worker() {
  auto& s = *state_;
  auto next_reap = clock_.now() + timings_.reap_interval;
  std::unique_lock lock(s.mutex);
  while (!s.stopping) {
    std::vector<Idle> retired;
    const auto now = clock_.now();
    if (now >= next_reap) {
      for (auto it = s.idle.begin(); it != s.idle.end();) {
        if (now - it->last_used >= timings_.idle_timeout || now - it->born >= timings_.max_lifetime) {
          retired.push_back(std::move(*it));
          it = s.idle.erase(it);
          --s.open;
        } else {
          ++it;
        }
      }
      next_reap = now + timings_.reap_interval;
    }
    for (Idle& entry : s.idle) {
      if (!entry.cache_released && now - entry.last_used >= timings_.cache_release_after) {
        // Only unused pages go; an idle connection holds no statement open.
        sqlite3_db_release_memory(entry.conn->raw());
        entry.cache_released = true;
      }
    }
    if (!retired.empty()) {
      // Closing may checkpoint the log: not under the lock.
      lock.unlock();
      retired.clear();
      lock.lock();
      continue;
    }
    if (s.open + s.opening < settings_.pool_max_size) {
      ++s.opening;
      lock.unlock();
      bool refused = false;
      auto conn = open_configured(path_, s.configuring, &refused);
      const auto born = clock_.now();
      lock.lock();
      --s.opening;
      if (!conn && !refused && s.logged_error != conn.error().text()) {
        // Once per cause: a retry that fails alike says nothing new.
        s.logged_error = conn.error().text();
        VANTREL_LOG_ERROR(pool_log(), "{}", *s.logged_error);
      }
      if (conn) {
        s.logged_error.reset();
        s.idle.push_back(Idle{std::make_unique<Connection>(std::move(*conn)), born, born});
        ++s.open;
        s.available.notify_all();
      } else if (refused) {
        // Reported once, by the opening call's error, not once per attempt.
        if (!s.refused) s.refused = fmt::format("{} is not an SQLite database ({})", path_, conn.error().text());
        s.available.notify_all();
        (void)clock_.wait_until(lock, s.work, kNoDeadline, [&] { return s.stopping; });
      } else {
        s.last_error = conn.error().text();
        (void)clock_.wait_until(lock, s.work, clock_.now() + timings_.retry_delay, [&] { return s.stopping; });
      }
      continue;
    }
    (void)clock_.wait_until(lock, s.work, std::min(next_reap, clock_.now() + timings_.cache_release_after),
                            [&] { return s.stopping || s.open + s.opening < settings_.pool_max_size; });
  }
}

utils::Result<void> Pool::wait_filled() {
  auto& s = *state_;
  const auto deadline = clock_.now() + std::chrono::seconds(settings_.connection_timeout_secs);
  std::unique_lock lock(s.mutex);
  const bool filled = clock_.wait_until(
      lock, s.available, deadline, [&] { return s.open >= settings_.pool_max_size || s.refused.has_value(); });
  if (s.refused) return utils::fail(utils::ProxyError::database_error(*s.refused));
  if (filled) return {};
  return utils::fail(utils::ProxyError::database_error(timeout_text()));
}

std::string Pool::timeout_text() const {
  std::string text = "timed out waiting for connection";
  if (state_->last_error) {
    text += ": ";
    text += *state_->last_error;
  }
  return text;
}

utils::Result<Pool::Lease> Pool::get() {
  auto& s = *state_;
  const auto deadline = clock_.now() + std::chrono::seconds(settings_.connection_timeout_secs);
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!clock_.wait_until(lock, s.available, deadline, [&] { return !s.idle.empty() || s.stopping; }) ||
        s.stopping) {
      return utils::fail(utils::ProxyError::database_error(timeout_text()));
    }
    // The connection released last: its page cache is the warmest, and the
    // writer keeps finding its own. Cold ones age out at the front.
    Idle entry = std::move(s.idle.back());
    s.idle.pop_back();
    lock.unlock();
    const auto now = clock_.now();
    bool usable = now - entry.last_used < timings_.idle_timeout && now - entry.born < timings_.max_lifetime;
    if (usable) {
      auto probe = entry.conn->exec("SELECT 1");
      if (!probe) {
        VANTREL_LOG_ERROR(pool_log(), "{}", probe.error().text());
        usable = false;
      }
    }
    if (usable) return Lease(shared_from_this(), std::move(entry.conn), entry.born);
    entry.conn.reset();
    lock.lock();
    --s.open;
    s.work.notify_one();
  }
}

void Pool::release(std::unique_ptr<Connection> conn, Clock::time_point born) {
  auto& s = *state_;
  const auto now = clock_.now();
  const bool retire = now - born >= timings_.max_lifetime;
  if (retire) conn.reset();
  std::lock_guard lock(s.mutex);
  if (retire || s.stopping) {
    --s.open;
    s.work.notify_one();
    return;
  }
  s.idle.push_back(Idle{std::move(conn), born, now});
  s.available.notify_one();
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

utils::Result<DbPool> open_storage_pool(const std::filesystem::path& path, const PoolSettings& settings,
                                        const PoolTimings& timings) {
  // The configuration accepts 0 for both; a pool of none or a wait of nothing
  // could never hand out a connection.
  if (settings.pool_max_size == 0) {
    return utils::fail(utils::ProxyError::invalid_config("database pool_max_size must be at least 1"));
  }
  if (settings.connection_timeout_secs == 0) {
    return utils::fail(utils::ProxyError::invalid_config("database connection_timeout_secs must be at least 1"));
  }
  if (path.has_parent_path()) {
    if (auto r = platform::create_private_dirs(path.parent_path()); !r) return utils::fail(std::move(r.error()));
  }
  std::string text = path.native();
  if (!utils::is_valid_utf8(text)) return utils::fail(utils::ProxyError::database_error("Invalid database path"));
  create_private_file(text);
  // A folder (or a device, a socket) in the file's place stays there: no
  // retry could open a database in it.
  if (std::error_code ec; std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
    return utils::fail(utils::ProxyError::database_error(
        std::filesystem::is_directory(path, ec) ? text + " is a folder, not an SQLite database file"
                                                : text + " is not a regular file, so it holds no SQLite database"));
  }

  auto pool = std::make_shared<Pool>(Pool::Private{}, text, settings, timings);
  pool->start();
  if (auto filled = pool->wait_filled(); !filled) return utils::fail(std::move(filled.error()));

  if (settings.run_migrations) {
    auto lease = pool->get();
    if (!lease) return utils::fail(std::move(lease.error()));
    if (auto r = run_migrations(**lease); !r) {
      return utils::fail(utils::ProxyError::database_error("Failed to run migrations: " + r.error().text()));
    }
    VANTREL_LOG_INFO(pool_log(), "Database migrations completed");
  }
  VANTREL_LOG_INFO(pool_log(), "Database initialized at: {} (pool_size: {}, timeout: {}s)", text,
                   settings.pool_max_size, settings.connection_timeout_secs);
  return pool;
}

utils::ProxyError prefixed_error(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text += cause;
  return utils::ProxyError::database_error(std::move(text));
}

utils::Result<Pool::Lease> checkout(Pool& pool) {
  auto lease = pool.get();
  if (!lease) return utils::fail(prefixed_error("Failed to get DB connection: ", lease.error()));
  return lease;
}

}  // namespace vantrel::storage
