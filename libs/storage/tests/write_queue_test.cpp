#include "storage/write_queue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/tests/platform_test_support.hpp"
#include "storage/db_pool.hpp"
#include "support/log_capture.hpp"

namespace vantrel::storage {
namespace {

using namespace std::chrono_literals;

using platform::testing_support::TempDir;
using namespace std::chrono_literals;

std::string scalar(Connection& conn, const char* sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st || !st->step().value_or(false)) return "<none>";
  return st->column_text(0);
}

utils::Result<void> insert_connection(Connection& conn, const std::string& id) {
  auto st = conn.prepare_cached(
      "INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES (?, '127.0.0.1:1', 'http', "
      "'active', 1)");
  if (!st) return utils::fail(std::move(st.error()));
  if (auto r = (*st)->bind(1, std::string_view(id)); !r) return r;
  return (*st)->run();
}

utils::Result<void> insert_session(Connection& conn, const std::string& id, const std::string& connection_id) {
  auto st = conn.prepare_cached(
      "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
      "request_body_type, response_headers, response_body_type, timing_json, created_at, updated_at) "
      "VALUES (?, ?, 'http', 'GET', 'http://a.test/', 200, '{}', 'none', '{}', 'none', '{}', 1, 1)");
  if (!st) return utils::fail(std::move(st.error()));
  if (auto r = (*st)->bind(1, std::string_view(id)); !r) return r;
  if (auto r = (*st)->bind(2, std::string_view(connection_id)); !r) return r;
  if (auto r = (*st)->run(); !r) return utils::fail(utils::ProxyError::database_error("Failed to save session: " + r.error().text()));
  return {};
}

class WriteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_storage_pool(dir_.path() / "vantrel.db", PoolSettings{4, 2, true});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    auto job = [](Connection& c) { return insert_connection(c, "c1"); };
    ASSERT_TRUE(pool_->writes().run("", job));
  }

  // Holds the queue's first batch inside its job until `waiting` more writers
  // are queued, so that they all meet in the next batch.
  template <class Body>
  void in_one_batch(std::size_t waiting, Body&& body) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> entered{false};
    auto blocker_job = [&](Connection&) -> utils::Result<void> {
      entered = true;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      return {};
    };
    std::thread blocker([&] { ASSERT_TRUE(pool_->writes().run("", blocker_job)); });
    while (!entered) std::this_thread::yield();
    std::vector<std::thread> writers = body();
    while (pool_->writes().queued() < waiting) std::this_thread::yield();
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    blocker.join();
    for (auto& t : writers) t.join();
  }

  TempDir dir_;
  DbPool pool_;
};

TEST_F(WriteQueueTest, ConcurrentWritersAllLandAndEachLearnsItsOwnOutcome) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "s" + std::to_string(t) + "_" + std::to_string(i);
        // Every tenth job names a connection that does not exist.
        const std::string conn_id = i % 10 == 9 ? "missing" : "c1";
        auto job = [&](Connection& c) { return insert_session(c, id, conn_id); };
        auto r = pool_->writes().run("Failed to save session: ", job);
        if (i % 10 == 9) {
          EXPECT_FALSE(r);
          if (!r) {
            EXPECT_EQ(r.error().text(), "Failed to save session: FOREIGN KEY constraint failed");
          }
        } else if (!r) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT COUNT(*) FROM sessions"), std::to_string(kThreads * kPerThread * 9 / 10));
}

TEST_F(WriteQueueTest, AFailingJobRollsBackOnlyItsOwnStatementsAndTheOthersCommit) {
  std::vector<utils::Result<void>> results(5);
  in_one_batch(5, [&] {
    std::vector<std::thread> writers;
    for (int i = 0; i < 5; ++i) {
      writers.emplace_back([&, i] {
        const std::string id = "b" + std::to_string(i);
        auto job = [&](Connection& c) -> utils::Result<void> {
          if (auto r = insert_session(c, id, "c1"); !r || i != 2) return r;
          // Its first row went in; the second fails, and takes the first with it.
          return insert_session(c, id + "x", "missing");
        };
        results[i] = pool_->writes().run("Failed to save session: ", job);
      });
    }
    return writers;
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i].has_value(), i != 2) << i;
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().text(), "Failed to save session: FOREIGN KEY constraint failed");
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT group_concat(id, ',') FROM (SELECT id FROM sessions ORDER BY id)"),
            "b0,b1,b3,b4");
}

TEST_F(WriteQueueTest, JobsBeforeALostTransactionReportItAndLaterOnesStillCommit) {
  // A job whose error ends the transaction (as a full disk can) takes the
  // earlier jobs of its batch with it; they must not be reported as saved.
  std::vector<utils::Result<void>> results(3);
  in_one_batch(3, [&] {
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
      writers.emplace_back([&, i] {
        // Queue in order: wait for the previous writer to be queued.
        while (pool_->writes().queued() < static_cast<std::size_t>(i)) std::this_thread::yield();
        const std::string id = "t" + std::to_string(i);
        auto job = [&](Connection& c) -> utils::Result<void> {
          if (i == 1) {
            (void)c.exec("ROLLBACK");
            return utils::fail(utils::ProxyError::database_error("Failed to save session: lost"));
          }
          return insert_session(c, id, "c1");
        };
        results[i] = pool_->writes().run("Failed to save session: ", job);
      });
    }
    return writers;
  });
  ASSERT_FALSE(results[0]);
  EXPECT_TRUE(results[0].error().text().starts_with("Failed to save session: ")) << results[0].error();
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().text(), "Failed to save session: lost");
  EXPECT_TRUE(results[2]) << results[2].error();
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT group_concat(id, ',') FROM sessions"), "t2");
}

TEST_F(WriteQueueTest, WritesUseTheWritersOwnConnectionNotThePools) {
  std::vector<Pool::Lease> held;
  for (int i = 0; i < 4; ++i) {
    auto lease = pool_->get();
    ASSERT_TRUE(lease);
    held.push_back(std::move(*lease));
  }
  auto job = [](Connection& c) { return insert_session(c, "x", "c1"); };
  EXPECT_TRUE(pool_->writes().run("Failed to save session: ", job));
  EXPECT_EQ(scalar(*held[0], "SELECT COUNT(*) FROM sessions"), "1");
}

// A burst of writes fills the writer's page cache; once no write has come for
// a while the cache is given back, as the pool's idle connections give theirs.
TEST(WriteQueueCacheTest, AnIdleWriterGivesItsPageCacheBack) {
  TempDir dir;
  auto pool = open_storage_pool(dir.path() / "vantrel.db", PoolSettings{1, 1, true});
  ASSERT_TRUE(pool) << pool.error();
  WriteQueue q([&] { return (*pool)->open_connection(); }, 64, 50ms);
  const auto cache_used = [](Connection& c) {
    int used = 0, highwater = 0;
    sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
    return used;
  };
  int filled = 0;
  auto fill = [&](Connection& c) -> utils::Result<void> {
    if (auto r = c.exec("CREATE TABLE filler(x BLOB); "
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                        "INSERT INTO filler SELECT randomblob(1000) FROM n;");
        !r) {
      return r;
    }
    filled = cache_used(c);
    return {};
  };
  ASSERT_TRUE(q.run("", fill));
  ASSERT_GT(filled, 1'000'000);
  // Each look is a write of its own and starts the idle time again, so it
  // comes only after an idle spell longer than the release time.
  int now = filled;
  auto look = [&](Connection& c) -> utils::Result<void> {
    now = cache_used(c);
    return {};
  };
  // However slow the machine: only the release is waited for, with a
  // generous deadline.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (now >= filled / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(q.run("", look));
  }
  EXPECT_LT(now, filled / 4) << "cache of " << filled << " bytes, still " << now << " after idling";
}

// A write queued behind its caller: it records what it ran and what it learnt.
class Recorded final : public WriteRequest {
 public:
  Recorded(std::string id, std::string connection_id, std::vector<std::string>* log, std::mutex* m,
           bool single = false)
      : id_(std::move(id)), connection_id_(std::move(connection_id)), log_(log), m_(m), single_(single) {}
  utils::Result<void> run(Connection& db) override {
    if (connection_id_.empty()) return insert_connection(db, id_);
    return insert_session(db, id_, connection_id_);
  }
  void finish(utils::Result<void> outcome) noexcept override {
    std::lock_guard lock(*m_);
    log_->push_back(id_ + (outcome ? ":ok" : ":" + outcome.error().text()));
  }
  std::string_view failure_prefix() const noexcept override { return "Failed to save session: "; }
  bool single_statement() const noexcept override { return single_; }

 private:
  std::string id_, connection_id_;
  std::vector<std::string>* log_;
  std::mutex* m_;
  bool single_;
};

// Holds the writer inside a write of its own until `released` is ready; back
// once the writer is inside it.
void hold_writer(WriteQueue& q, std::shared_future<void> released) {
  struct Blocker final : WriteRequest {
    std::promise<void> entered;
    std::shared_future<void> released;
    utils::Result<void> run(Connection&) override {
      entered.set_value();
      released.wait();
      return {};
    }
    void finish(utils::Result<void>) noexcept override {}
    std::string_view failure_prefix() const noexcept override { return ""; }
  };
  auto blocker = std::make_unique<Blocker>();
  blocker->released = std::move(released);
  auto entered = blocker->entered.get_future();
  WriterWake none;
  ASSERT_TRUE(q.try_reserve(none));
  q.queue_reserved(std::move(blocker));
  entered.wait();
}

class OwnWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_storage_pool(dir_.path() / "vantrel.db", PoolSettings{2, 2, true});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }
  std::unique_ptr<WriteQueue> make_queue(std::size_t capacity, StallLimits stall = {}) {
    return std::make_unique<WriteQueue>([this] { return pool_->open_connection(); }, capacity,
                                        WriteQueue::kCacheReleaseAfter, stall);
  }
  bool queue(WriteQueue& q, std::string id, std::string connection_id, WriterWake room = {}, bool single = false) {
    if (!q.try_reserve(room)) return false;
    q.queue_reserved(std::make_unique<Recorded>(std::move(id), std::move(connection_id), &log_, &m_, single));
    return true;
  }
  // Waits for the flush queued now, with nothing on a timer.
  void flush(WriteQueue& q) {
    std::promise<void> done;
    q.queue_flush([&done] { done.set_value(); });
    done.get_future().wait();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(m_);
    return log_;
  }

  TempDir dir_;
  DbPool pool_;
  std::mutex m_;
  std::vector<std::string> log_;
};

// A connection's row queued before its sessions is in place when they are
// inserted: the foreign key never refuses them.
TEST_F(OwnWriterTest, RowsLandInTheOrderQueuedAndTheFlushComesAfterThem) {
  auto q = make_queue(64);
  ASSERT_TRUE(queue(*q, "c1", ""));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue(*q, "s" + std::to_string(i), "c1"));
  ASSERT_TRUE(queue(*q, "late", "nowhere"));
  flush(*q);
  const auto seen = log();
  ASSERT_EQ(seen.size(), 22u);
  EXPECT_EQ(seen.front(), "c1:ok");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i) + 1], "s" + std::to_string(i) + ":ok");
  EXPECT_EQ(seen.back(), "late:Failed to save session: FOREIGN KEY constraint failed");
}

// A single-statement write runs without a savepoint of its own: when it
// fails, SQLite has already undone it, and the writes around it in the same
// transaction still land.
TEST_F(OwnWriterTest, AFailingSingleStatementWriteLeavesTheRestOfItsBatch) {
  auto q = make_queue(64);
  ASSERT_TRUE(queue(*q, "c1", ""));
  // Held until all are queued, so they share one transaction.
  std::promise<void> release;
  hold_writer(*q, release.get_future().share());
  for (const char* id : {"s1", "s2"}) ASSERT_TRUE(queue(*q, id, "c1", {}, true));
  ASSERT_TRUE(queue(*q, "bad", "nowhere", {}, true));
  ASSERT_TRUE(queue(*q, "dup", "c1", {}, true));
  ASSERT_TRUE(queue(*q, "s1", "c1", {}, true));  // the primary key refuses it
  ASSERT_TRUE(queue(*q, "s3", "c1", {}, true));
  release.set_value();
  flush(*q);
  EXPECT_EQ(log(), (std::vector<std::string>{"c1:ok", "s1:ok", "s2:ok",
                                             "bad:Failed to save session: FOREIGN KEY constraint failed", "dup:ok",
                                             "s1:Failed to save session: UNIQUE constraint failed: sessions.id",
                                             "s3:ok"}));
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT group_concat(id, ',') FROM (SELECT id FROM sessions ORDER BY id)"),
            "dup,s1,s2,s3");
}

TEST_F(OwnWriterTest, AFullQueueTakesNothingAndWakesTheWaiterOnceThereIsRoom) {
  auto q = make_queue(2);
  // The writer is held inside its first batch, so nothing leaves the queue.
  std::promise<void> release;
  hold_writer(*q, release.get_future().share());

  ASSERT_TRUE(queue(*q, "c1", ""));
  ASSERT_TRUE(queue(*q, "s1", "c1"));
  std::promise<void> room;
  EXPECT_FALSE(queue(*q, "s2", "c1", [&room] { room.set_value(); }));
  EXPECT_EQ(q->queued(), 2u);
  auto woken = room.get_future();
  release.set_value();
  woken.wait();
  EXPECT_TRUE(queue(*q, "s2", "c1"));
  flush(*q);
  EXPECT_EQ(log(), (std::vector<std::string>{"c1:ok", "s1:ok", "s2:ok"}));
}

// A caller that only watches for room (to accept more work) takes no place
// and wakes no one in its stead: the row waiting beside it is woken too.
TEST_F(OwnWriterTest, WatchingForRoomTakesNoPlaceAndEveryWatcherIsWokenWithTheWaiters) {
  auto q = make_queue(2);
  std::promise<void> release;
  hold_writer(*q, release.get_future().share());
  ASSERT_TRUE(queue(*q, "c1", ""));
  ASSERT_TRUE(queue(*q, "s1", "c1"));

  std::promise<void> first_watch;
  std::promise<void> second_watch;
  std::promise<void> row_room;
  WriterWake watch = [&first_watch] { first_watch.set_value(); };
  EXPECT_FALSE(q->watch_room(watch));
  WriterWake again = [&second_watch] { second_watch.set_value(); };
  EXPECT_FALSE(q->watch_room(again));
  EXPECT_FALSE(queue(*q, "s2", "c1", [&row_room] { row_room.set_value(); }));
  EXPECT_EQ(q->queued(), 2u);

  release.set_value();
  for (auto* woken : {&first_watch, &second_watch, &row_room}) {
    EXPECT_EQ(woken->get_future().wait_for(5s), std::future_status::ready);
  }
  WriterWake none;
  EXPECT_TRUE(q->watch_room(none));
  EXPECT_TRUE(queue(*q, "s2", "c1"));
  flush(*q);
  EXPECT_EQ(log(), (std::vector<std::string>{"c1:ok", "s1:ok", "s2:ok"}));
}

// The queue takes what the writer gets through in about a tenth of a second
// at its recent pace: a writer whose writes take 5 ms each (a slow disk)
// holds the callers back at the floor, while a quick one takes thousands.
TEST_F(OwnWriterTest, TheQueueTakesWhatTheWriterCommitsWithinItsWindow) {
  struct Paced final : WriteRequest {
    std::chrono::milliseconds takes;
    std::promise<void>* done = nullptr;
    utils::Result<void> run(Connection&) override {
      // The writer's own time, as a slow disk spends it.
      if (takes.count() > 0) std::this_thread::sleep_for(takes);
      return {};
    }
    void finish(utils::Result<void>) noexcept override {
      if (done != nullptr) done->set_value();
    }
    std::string_view failure_prefix() const noexcept override { return ""; }
  };
  // One write at a time, each its own batch, each waited for, until `enough`
  // holds of the bound (after 8 writes at the least; a slow, loaded machine
  // is given up to a minute); the bound then.
  const auto admitted_after = [&](std::chrono::milliseconds takes, const std::function<bool(std::size_t)>& enough) {
    auto q = make_queue(WriteQueue::kDefaultCapacity);
    EXPECT_EQ(q->admitted(), WriteQueue::kDefaultCapacity);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < 8 || std::chrono::steady_clock::now() < deadline; ++i) {
      std::promise<void> done;
      auto write = std::make_unique<Paced>();
      write->takes = takes;
      write->done = &done;
      WriterWake none;
      EXPECT_TRUE(q->try_reserve(none));
      q->queue_reserved(std::move(write));
      done.get_future().wait();
      // The bound is set once the batch has ended, before a flush behind it runs.
      flush(*q);
      if (i >= 7 && enough(q->admitted())) break;
    }
    return q->admitted();
  };
  // Every write of a slow one takes at least its 5 ms: the floor at once.
  EXPECT_EQ(admitted_after(5ms, [](std::size_t) { return true; }), WriteQueue::kMinAdmitted);
  // A quick writer takes more than the floor (thousands on a quiet machine).
  // On a loaded machine a few of its commits may be slow, so it is given
  // writes until its average shows its pace.
  EXPECT_GT(admitted_after(0ms, [](std::size_t n) { return n > WriteQueue::kMinAdmitted; }),
            WriteQueue::kMinAdmitted);
}

// Another process holds the database's write lock: nothing fails, the rows
// wait in the queue, which now takes writes up to its capacity instead of
// holding the callers back, and all of them land in order once it is freed.
TEST_F(OwnWriterTest, ADatabaseLockedByAnotherProcessLosesNothingAndHoldsNoCallerBack) {
  testing_support::LogCapture logs;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "vantrel.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto q = make_queue(64);
  ASSERT_TRUE(queue(*q, "c1", ""));
  ASSERT_TRUE(queue(*q, "s0", "c1"));
  while (!q->stalled()) std::this_thread::yield();
  EXPECT_TRUE(log().empty());
  for (int i = 1; i < 40; ++i) ASSERT_TRUE(queue(*q, "s" + std::to_string(i), "c1"));
  EXPECT_TRUE(log().empty());

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  flush(*q);
  const auto seen = log();
  ASSERT_EQ(seen.size(), 41u);
  EXPECT_EQ(seen.front(), "c1:ok");
  for (int i = 0; i < 40; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i) + 1], "s" + std::to_string(i) + ":ok");
  EXPECT_FALSE(q->stalled());
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT COUNT(*) FROM sessions"), "40");
  // The refusal is told once within a minute, whatever the number of tries,
  // with the writes then waiting, and so is its end.
  EXPECT_EQ(logs.count_containing("WARNING vantrel_storage::writer: The database refuses writes for now (database is "
                                  "locked): 2 writes wait, tried again every 100 ms"),
            1u)
      << logs.joined();
  EXPECT_EQ(logs.count_containing("The database refuses writes for now"), 1u) << logs.joined();
  EXPECT_EQ(logs.count_containing("INFO vantrel_storage::writer: The database takes writes again"), 1u)
      << logs.joined();
}

// While the database still refuses, the queue takes writes up to its stall
// limits (a count, and the memory the writes say they hold) and then holds the
// callers back, both those that wait for a wake and those that block; nothing
// is given up, and everything lands in order once the lock is gone.
TEST_F(OwnWriterTest, AFullQueueWhileTheDatabaseRefusesHoldsTheCallersBackAndLosesNothing) {
  struct Case {
    const char* name;
    StallLimits limits;
  };
  // Recorded writes say they hold WriteRequest::kSmallWrite bytes each.
  const Case cases[] = {
      {"by count", StallLimits{4, std::size_t{1} << 30, 60s}},
      {"by memory", StallLimits{1000, 4 * WriteRequest::kSmallWrite, 60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wipe = [](Connection& conn) { return conn.exec("DELETE FROM sessions; DELETE FROM connections"); };
    ASSERT_TRUE(pool_->writes().run("", wipe));
    {
      std::lock_guard lock(m_);
      log_.clear();
    }
    auto q = make_queue(2, c.limits);
    ASSERT_TRUE(queue(*q, "c1", ""));
    flush(*q);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "vantrel.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(queue(*q, "held", "c1"));
    while (!q->stalled()) std::this_thread::yield();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue(*q, "s" + std::to_string(i), "c1"));
    std::promise<void> room;
    EXPECT_FALSE(queue(*q, "s4", "c1", [&room] { room.set_value(); }));
    utils::Result<void> late;
    std::thread caller([&] {
      auto job = [](Connection& conn) { return insert_session(conn, "s5", "c1"); };
      late = q->run("Failed to save session: ", job);
    });
    // Refused try after refused try, nothing is given up.
    std::this_thread::sleep_for(3 * (WriteQueue::kBusyWait + WriteQueue::kRetryDelay));
    EXPECT_EQ(log(), (std::vector<std::string>{"c1:ok"}));
    EXPECT_EQ(q->queued(), 4u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    room.get_future().wait();
    EXPECT_TRUE(queue(*q, "s4", "c1"));
    caller.join();
    EXPECT_TRUE(late) << late.error();
    flush(*q);
    const auto seen = log();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return !e.ends_with(":ok"); }), 0)
        << ::testing::PrintToString(seen);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
              (std::vector<std::string>{"c1:ok", "held:ok", "s0:ok", "s1:ok", "s2:ok", "s3:ok"}));
    auto lease = pool_->get();
    ASSERT_TRUE(lease);
    EXPECT_EQ(scalar(**lease, "SELECT group_concat(id, ',') FROM (SELECT id FROM sessions ORDER BY id)"),
              "held,s0,s1,s2,s3,s4,s5");
  }
}

// A lock held for a few seconds while writes keep coming at a steady pace:
// every one lands once it is gone, and the refusal is told when it begins
// and then once per notice interval (a minute in the program, a second
// here), with the number of writes waiting, not once per try.
TEST_F(OwnWriterTest, ALockOfSecondsUnderSteadyWritesLosesNothingAndIsToldOncePerInterval) {
  testing_support::LogCapture logs;
  auto q = make_queue(WriteQueue::kDefaultCapacity, StallLimits{100'000, std::size_t{1} << 30, 1s});
  ASSERT_TRUE(queue(*q, "c1", ""));
  flush(*q);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "vantrel.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked_at = std::chrono::steady_clock::now();
  constexpr auto kLock = 2500ms;
  int queued = 0;
  // A write every millisecond, through the lock and a little past it.
  while (std::chrono::steady_clock::now() < locked_at + kLock + 300ms) {
    if (std::chrono::steady_clock::now() >= locked_at + kLock && other != nullptr) {
      ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
      other = nullptr;
    }
    std::promise<void> room;
    if (!queue(*q, "s" + std::to_string(queued), "c1", [&room] { room.set_value(); })) {
      room.get_future().wait();
      continue;
    }
    ++queued;
    std::this_thread::sleep_for(1ms);
  }
  flush(*q);
  const auto seen = log();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(queued) + 1);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return !e.ends_with(":ok"); }), 0);
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT COUNT(*) FROM sessions"), std::to_string(queued));
  // About one line per second of the lock (its tries come every 200 ms or so).
  const std::size_t told = logs.count_containing("The database refuses writes for now (database is locked): ");
  EXPECT_GE(told, 2u) << logs.joined();
  EXPECT_LE(told, 3u) << logs.joined();
  EXPECT_EQ(logs.count_containing(" writes wait, tried again every 100 ms"), told) << logs.joined();
  EXPECT_EQ(logs.count_containing("The database takes writes again"), 1u) << logs.joined();
}

TEST_F(OwnWriterTest, StoppingRunsWhatIsQueued) {
  auto q = make_queue(64);
  ASSERT_TRUE(queue(*q, "c1", ""));
  ASSERT_TRUE(queue(*q, "s1", "c1"));
  q.reset();
  EXPECT_EQ(log(), (std::vector<std::string>{"c1:ok", "s1:ok"}));
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT COUNT(*) FROM sessions"), "1");
}

// A write that tells when it is destroyed, and on which thread; the first
// one destroyed can be held there until `released` is ready.
struct Destroyed {
  std::mutex m;
  std::condition_variable cv;
  std::size_t finished = 0;
  std::size_t count = 0;
  std::size_t on_writer = 0;     // destroyed on the thread that finished it
  std::size_t most_waiting = 0;  // finished and not yet destroyed, at most
  std::shared_future<void> released;
  bool hold_first = false;  // the first destroyed beside the writer
  bool held = false;
};

class Counted final : public WriteRequest {
 public:
  explicit Counted(Destroyed& d) : d_(d) {}
  ~Counted() override {
    bool hold = false;
    {
      std::lock_guard lock(d_.m);
      if (std::this_thread::get_id() == finished_on_) {
        ++d_.on_writer;
      } else if (d_.hold_first && !d_.held) {
        hold = d_.held = true;
      }
    }
    if (hold) d_.released.wait();
    std::lock_guard lock(d_.m);
    ++d_.count;
    d_.cv.notify_all();
  }
  utils::Result<void> run(Connection&) override { return {}; }
  void finish(utils::Result<void>) noexcept override {
    finished_on_ = std::this_thread::get_id();
    std::lock_guard lock(d_.m);
    ++d_.finished;
    d_.most_waiting = std::max(d_.most_waiting, d_.finished - d_.count);
  }
  std::string_view failure_prefix() const noexcept override { return ""; }
  bool single_statement() const noexcept override { return true; }

 private:
  Destroyed& d_;
  std::thread::id finished_on_;
};

// Finished writes are destroyed beside the writer, every one of them by the
// time the queue has stopped; and one whose destruction is held up keeps
// neither the writer waiting nor more than kMaxRetired finished writes in
// memory: past that the writer destroys them itself.
TEST_F(OwnWriterTest, FinishedWritesAreDestroyedBesideTheWriterAndNoFurtherBehindThanItsBound) {
  struct Case {
    const char* name;
    bool hold_first;
  };
  for (const Case c : {Case{"destroyed as they finish", false}, Case{"the first one's destruction held", true}}) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kWrites = 4 * WriteQueue::kMaxRetired;
    Destroyed d;
    std::promise<void> release;
    d.released = release.get_future().share();
    d.hold_first = c.hold_first;
    auto q = make_queue(kWrites + 1);
    std::promise<void> start;
    hold_writer(*q, start.get_future().share());
    for (std::size_t i = 0; i < kWrites; ++i) {
      WriterWake none;
      ASSERT_TRUE(q->try_reserve(none));
      q->queue_reserved(std::make_unique<Counted>(d));
    }
    start.set_value();
    // Every write finishes, whether or not a destruction is held.
    flush(*q);
    {
      std::unique_lock lock(d.m);
      EXPECT_EQ(d.finished, kWrites);
      if (!c.hold_first) {
        EXPECT_TRUE(d.cv.wait_for(lock, 10s, [&] { return d.count == kWrites; })) << d.count;
      } else {
        // Held: the writer freed what the bound kept it from handing over.
        EXPECT_GT(d.on_writer, 0u);
      }
      EXPECT_LE(d.most_waiting, WriteQueue::kMaxRetired + WriteQueue::kMaxBatch);
    }
    release.set_value();
    q.reset();
    std::lock_guard lock(d.m);
    EXPECT_EQ(d.count, kWrites);
  }
}

// A write may hold the last reference to what owns the queue: the queue is
// then destroyed on the thread that destroys finished writes, which ends by
// itself instead of waiting for its own end.
TEST_F(OwnWriterTest, AWriteHoldingTheLastReferenceToItsQueueDestroysItCleanly) {
  struct Holding final : WriteRequest {
    std::shared_ptr<WriteQueue> queue;
    std::promise<void>* finished = nullptr;
    utils::Result<void> run(Connection&) override { return {}; }
    void finish(utils::Result<void>) noexcept override { finished->set_value(); }
    std::string_view failure_prefix() const noexcept override { return ""; }
  };
  std::shared_ptr<WriteQueue> q = make_queue(8);
  std::weak_ptr<WriteQueue> watch = q;
  std::promise<void> finished;
  auto write = std::make_unique<Holding>();
  write->queue = q;
  write->finished = &finished;
  WriterWake none;
  ASSERT_TRUE(q->try_reserve(none));
  q->queue_reserved(std::move(write));
  q.reset();
  finished.get_future().wait();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!watch.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

// An upkeep with `work` steps to do; each step writes a row of its own.
class CountedUpkeep final : public WriterUpkeep {
 public:
  explicit CountedUpkeep(WriteQueue& q) : q_(q) {}
  utils::Result<bool> step(Connection& db) override {
    std::lock_guard lock(m_);
    if (db.autocommit()) ++outside_transaction;
    if (auto r = insert_connection(db, "upkeep-" + std::to_string(calls)); !r) return utils::fail(std::move(r.error()));
    ++calls;
    if (q_.queued() > 0) ++while_writes_wait;
    if (work > 0) --work;
    cv_.notify_all();
    return work > 0;
  }
  // Waits until `n` steps have run; false after 10 s.
  bool wait_for_calls(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return calls >= n; });
  }
  int snapshot_calls() {
    std::lock_guard lock(m_);
    return calls;
  }

  std::mutex m_;
  int work = 0;
  int calls = 0;
  int while_writes_wait = 0;
  int outside_transaction = 0;

 private:
  WriteQueue& q_;
  std::condition_variable cv_;
};

// The upkeep follows the writes: between them once nothing waits, until it
// has nothing left, and every kUpkeepEvery writes while writes keep coming,
// so that a steady stream does not leave it ever further behind. Without
// writes it does not run.
TEST_F(OwnWriterTest, TheUpkeepRunsAfterWritesWhenIdleAndEveryFewWritesUnderLoad) {
  auto q = make_queue(8192);
  auto upkeep = std::make_shared<CountedUpkeep>(*q);
  upkeep->work = 10;
  q->set_upkeep(upkeep);
  std::promise<void> release;
  hold_writer(*q, release.get_future().share());
  constexpr std::size_t kWrites = 4 * WriteQueue::kUpkeepEvery;
  for (std::size_t i = 0; i < kWrites; ++i) ASSERT_TRUE(queue(*q, "c" + std::to_string(i), ""));
  release.set_value();
  flush(*q);
  ASSERT_TRUE(upkeep->wait_for_calls(10));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(upkeep->m_);
    EXPECT_EQ(upkeep->calls, 10);
    // One after each kUpkeepEvery writes while the rest waited.
    EXPECT_GE(upkeep->while_writes_wait, 3);
    EXPECT_EQ(upkeep->outside_transaction, 0);
    upkeep->work = 3;
  }
  ASSERT_EQ(log().size(), kWrites);
  ASSERT_TRUE(queue(*q, "one-more", ""));
  flush(*q);
  ASSERT_TRUE(upkeep->wait_for_calls(13));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(upkeep->snapshot_calls(), 13);
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT COUNT(*) FROM connections WHERE id LIKE 'upkeep-%'"), "13");
  q->set_upkeep(nullptr);
}

TEST_F(OwnWriterTest, AConnectionThatCannotBeOpenedFailsTheBatchAndIsTriedAgain) {
  int attempts = 0;
  WriteQueue q(
      [&]() -> utils::Result<Connection> {
        if (++attempts == 1) return utils::fail(utils::ProxyError::database_error("unable to open database file"));
        return pool_->open_connection();
      },
      8);
  auto job = [](Connection& c) { return insert_connection(c, "c1"); };
  auto first = q.run("Failed to save connection: ", job);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Failed to get DB connection: unable to open database file");
  EXPECT_TRUE(q.run("Failed to save connection: ", job));
}

// A disk that fills up on demand: SQLite's own files, whose writes answer
// SQLITE_FULL while `full` is set, as those of a disk without room do.
struct FullDiskShim {
  static constexpr const char* kName = "vantrel-full-disk";
  static inline std::atomic<bool> full{false};

  struct File {
    sqlite3_file base;
    sqlite3_file* inner;
  };
  static sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }
  static sqlite3_vfs* real() { return sqlite3_vfs_find(nullptr); }

  static const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods m = {
        2,
        [](sqlite3_file* f) {
          const int rc = in(f)->pMethods->xClose(in(f));
          std::free(in(f));
          return rc;
        },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return in(f)->pMethods->xRead(in(f), b, n, o); },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
          return full ? SQLITE_FULL : in(f)->pMethods->xWrite(in(f), b, n, o);
        },
        [](sqlite3_file* f, sqlite3_int64 size) { return in(f)->pMethods->xTruncate(in(f), size); },
        [](sqlite3_file* f, int flags) { return in(f)->pMethods->xSync(in(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) { return in(f)->pMethods->xFileSize(in(f), size); },
        [](sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); },
        [](sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); },
        [](sqlite3_file* f, int* r) { return in(f)->pMethods->xCheckReservedLock(in(f), r); },
        [](sqlite3_file* f, int op, void* a) { return in(f)->pMethods->xFileControl(in(f), op, a); },
        [](sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); },
        [](sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); },
        [](sqlite3_file* f, int i, int size, int extend, void volatile** p) {
          return in(f)->pMethods->xShmMap(in(f), i, size, extend, p);
        },
        [](sqlite3_file* f, int o, int n, int flags) { return in(f)->pMethods->xShmLock(in(f), o, n, flags); },
        [](sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); },
        [](sqlite3_file* f, int d) { return in(f)->pMethods->xShmUnmap(in(f), d); },
        nullptr,
        nullptr,
    };
    return &m;
  }

  static void install() {
    static sqlite3_vfs vfs = [] {
      sqlite3_vfs v = *real();
      v.zName = kName;
      v.szOsFile = sizeof(File);
      v.xOpen = [](sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
        auto* file = reinterpret_cast<File*>(f);
        file->inner = static_cast<sqlite3_file*>(std::malloc(static_cast<std::size_t>(real()->szOsFile)));
        const int rc = real()->xOpen(real(), name, file->inner, flags, out);
        if (rc != SQLITE_OK) {
          std::free(file->inner);
          file->base.pMethods = nullptr;
          return rc;
        }
        file->base.pMethods = methods();
        return rc;
      };
      return v;
    }();
    static const int registered = sqlite3_vfs_register(&vfs, 0);
    ASSERT_EQ(registered, SQLITE_OK);
  }
};

// A full disk fails the COMMIT, and SQLite then ends the transaction itself:
// the refusal is told in the disk's words, not in those of a ROLLBACK that
// has nothing left to undo, and the rows land once there is room again.
TEST_F(OwnWriterTest, AFullDiskIsToldByItsOwnErrorAndLosesNothing) {
  FullDiskShim::install();
  testing_support::LogCapture logs;
  const std::string uri = "file:" + (dir_.path() / "vantrel.db").string() + "?vfs=" + FullDiskShim::kName;
  auto q = std::make_unique<WriteQueue>(
      [uri]() -> utils::Result<Connection> {
        auto conn = Connection::open(uri);
        if (!conn) return conn;
        if (auto r = conn->exec(kConnectionPragmas); !r) return utils::fail(std::move(r.error()));
        return conn;
      },
      64);
  ASSERT_TRUE(queue(*q, "c1", ""));
  flush(*q);
  FullDiskShim::full = true;
  ASSERT_TRUE(queue(*q, "s0", "c1"));
  while (!q->stalled()) std::this_thread::yield();
  FullDiskShim::full = false;
  flush(*q);
  EXPECT_EQ(log(), (std::vector<std::string>{"c1:ok", "s0:ok"}));
  EXPECT_EQ(logs.count_containing("WARNING vantrel_storage::writer: The database refuses writes for now (database or "
                                  "disk is full): "),
            1u)
      << logs.joined();
  EXPECT_EQ(logs.count_containing("cannot rollback"), 0u) << logs.joined();
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(scalar(**lease, "SELECT COUNT(*) FROM sessions"), "1");
}


}  // namespace
}  // namespace vantrel::storage
