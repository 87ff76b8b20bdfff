#include "storage/write_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "storage/db_pool.hpp"

namespace vantrel::storage {
namespace {

using platform::testing_support::TempDir;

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

TEST_F(WriteQueueTest, AFailingJobLeavesTheOthersOfItsBatchCommitted) {
  std::vector<utils::Result<void>> results(5);
  in_one_batch(5, [&] {
    std::vector<std::thread> writers;
    for (int i = 0; i < 5; ++i) {
      writers.emplace_back([&, i] {
        const std::string id = "b" + std::to_string(i);
        const std::string conn_id = i == 2 ? "missing" : "c1";
        auto job = [&](Connection& c) { return insert_session(c, id, conn_id); };
        results[i] = pool_->writes().run("Failed to save session: ", job);
      });
    }
    return writers;
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i].has_value(), i != 2) << i;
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

TEST_F(WriteQueueTest, NoConnectionWithinTheTimeoutFailsWithThePoolsText) {
  std::vector<Pool::Lease> held;
  for (int i = 0; i < 4; ++i) {
    auto lease = pool_->get();
    ASSERT_TRUE(lease);
    held.push_back(std::move(*lease));
  }
  auto job = [](Connection& c) { return insert_session(c, "x", "c1"); };
  auto r = pool_->writes().run("Failed to save session: ", job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), utils::ProxyError::Kind::DatabaseError);
  EXPECT_EQ(r.error().text(), "Failed to get DB connection: timed out waiting for connection");
}

}  // namespace
}  // namespace vantrel::storage
