#include "core/recorder/data_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace vantrel::core::hooks {
namespace {

using testing_support::LogCapture;

constexpr std::string_view kTarget = "vantrel_core::layer::hooks::data_store";

ConnectionData open_record(std::string id) {
  return ConnectionData::make(std::move(id), "127.0.0.1:50000", "TCP", "HTTP/1.1", 1000, std::nullopt);
}

SessionData session_of(std::string_view session_id, std::string_view connection_id) {
  SessionData s;
  s.session_id = session_id;
  s.connection_id = connection_id;
  s.protocol = "HTTP/1.1";
  return s;
}

std::string conn_name(std::size_t i) { return "CON" + std::to_string(i); }

TEST(ConnectionDataTest, MakeLeavesCloseFieldsUnsetAndNoSessions) {
  platform::ProcessInfo process;
  process.command = "curl";
  process.pid = 42;
  const auto record = ConnectionData::make("CON1", "[::1]:5", "TCP", "TLS", 77, process);
  EXPECT_EQ(record.id, "CON1");
  EXPECT_EQ(record.client_addr, "[::1]:5");
  EXPECT_EQ(record.protocol, "TCP");
  EXPECT_EQ(record.proxy_protocol, "TLS");
  EXPECT_EQ(record.created_at, 77u);
  EXPECT_EQ(record.client_process_info, process);
  EXPECT_FALSE(record.closed_at || record.close_reason || record.close_reason_message);
  EXPECT_TRUE(record.session_records.empty());
}

TEST(SessionDataStoreTest, InsertReplacesRecordAndDropsItsSessions) {
  SessionDataStore store;
  store.insert_connection(open_record("CON1"));
  store.insert_session("CON1", "SES1", session_of("SES1", "CON1"));
  store.insert_session("CON1", "SES2", session_of("SES2", "CON1"));
  ASSERT_EQ(store.connection_session_ids("CON1").size(), 2u);

  auto fresh = open_record("CON1");
  fresh.proxy_protocol = "TLS";
  store.insert_connection(std::move(fresh));

  EXPECT_EQ(store.connection_count(), 1u);
  const auto record = store.lookup_connection("CON1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->proxy_protocol, "TLS");
  EXPECT_TRUE(record->session_records.empty());
  EXPECT_TRUE(store.connection_session_ids("CON1").empty());
  EXPECT_FALSE(store.lookup_session("SES1"));
  EXPECT_FALSE(store.lookup_session_with_connection("SES2"));
}

TEST(SessionDataStoreTest, SessionsAreFoundChangedAndReplaced) {
  SessionDataStore store;
  store.insert_connection(open_record("CON1"));
  store.insert_connection(open_record("CON2"));
  store.insert_session("CON2", "SES1", session_of("SES1", "CON2"));

  EXPECT_TRUE(store.modify_session("SES1", [](SessionData& s) { s.status_code = 204; }));
  const auto found = store.lookup_session_with_connection("SES1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "CON2");
  EXPECT_EQ(found->second.status_code, 204);

  // Inserting under the same id replaces the stored session.
  auto replacement = session_of("SES1", "CON2");
  replacement.protocol = "h2";
  store.insert_session("CON2", "SES1", std::move(replacement));
  const auto replaced = store.lookup_session("SES1");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->protocol, "h2");
  EXPECT_FALSE(replaced->status_code);

  std::string protocol;
  EXPECT_TRUE(store.read_session("SES1", [&](const SessionData& s) { protocol = s.protocol; }));
  EXPECT_EQ(protocol, "h2");
  EXPECT_EQ(store.connection_session_ids("CON2"), (TextSet{"SES1"}));
}

// Every operation given an id the store does not hold: absent, empty, no change.
TEST(SessionDataStoreTest, UnknownIdsYieldNothingAndChangeNothing) {
  SessionDataStore store;
  store.insert_connection(open_record("CON1"));
  store.insert_session("CON1", "SES1", session_of("SES1", "CON1"));

  bool ran = false;
  EXPECT_FALSE(store.lookup_connection("CON9"));
  EXPECT_FALSE(store.read_connection("CON9", [&](const ConnectionData&) { ran = true; }));
  EXPECT_TRUE(store.connection_session_ids("CON9").empty());
  EXPECT_FALSE(store.modify_connection("CON9", [&](ConnectionData&) { ran = true; }));
  EXPECT_FALSE(store.lookup_session("SES9"));
  EXPECT_FALSE(store.lookup_session_with_connection("SES9"));
  EXPECT_FALSE(store.read_session("SES9", [&](const SessionData&) { ran = true; }));
  EXPECT_FALSE(store.modify_session("SES9", [&](SessionData&) { ran = true; }));
  EXPECT_FALSE(store.remove_connection("CON9"));
  EXPECT_FALSE(ran);

  // A session for a connection the store does not hold is lost.
  store.insert_session("CON9", "SES2", session_of("SES2", "CON9"));
  EXPECT_FALSE(store.lookup_session("SES2"));
  EXPECT_EQ(store.connection_count(), 1u);
  EXPECT_EQ(store.connection_session_ids("CON1"), (TextSet{"SES1"}));
}

TEST(SessionDataStoreTest, CopiesAreIndependentOfTheStore) {
  SessionDataStore store;
  store.insert_connection(open_record("CON1"));
  auto s = session_of("SES1", "CON1");
  s.request.emplace();
  s.request->headers = {{"Host", "a.test"}};
  s.response.emplace();
  s.response->status_code = 200;
  store.insert_session("CON1", "SES1", std::move(s));

  auto record = store.lookup_connection("CON1");
  ASSERT_TRUE(record);
  record->client_addr = "changed";
  record->session_records.at("SES1").request->headers.set("Host", "b.test");
  record->session_records.clear();

  auto session = store.lookup_session("SES1");
  ASSERT_TRUE(session);
  session->response->status_code = 500;
  session->request.reset();

  const auto again = store.lookup_connection("CON1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->client_addr, "127.0.0.1:50000");
  const SessionData& stored = again->session_records.at("SES1");
  ASSERT_TRUE(stored.request);
  EXPECT_EQ(*stored.request->headers.find("Host"), "a.test");
  EXPECT_EQ(stored.response->status_code, 200);
}

TEST(SessionDataStoreTest, RemoveMovesTheRecordOutAndDropsItsSessions) {
  SessionDataStore store;
  store.insert_connection(open_record("CON1"));
  store.insert_connection(open_record("CON2"));
  store.insert_session("CON1", "SES1", session_of("SES1", "CON1"));
  store.insert_session("CON2", "SES2", session_of("SES2", "CON2"));

  auto removed = store.remove_connection("CON1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "CON1");
  EXPECT_TRUE(removed->session_records.contains("SES1"));
  EXPECT_FALSE(store.lookup_connection("CON1"));
  EXPECT_FALSE(store.lookup_session("SES1"));
  EXPECT_TRUE(store.lookup_session("SES2"));
  EXPECT_FALSE(store.remove_connection("CON1"));

  // A record inserted with sessions already inside is found by session id.
  store.insert_connection(std::move(*removed));
  const auto back = store.lookup_session_with_connection("SES1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "CON1");
}

TEST(SessionDataStoreTest, SessionIdUnderASecondConnectionLatestInsertWins) {
  SessionDataStore store;
  store.insert_connection(open_record("CON1"));
  store.insert_connection(open_record("CON2"));
  store.insert_session("CON1", "SES1", session_of("SES1", "CON1"));
  store.insert_session("CON2", "SES1", session_of("SES1", "CON2"));

  auto found = store.lookup_session_with_connection("SES1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "CON2");

  // Closing the older owner leaves the latest one reachable.
  ASSERT_TRUE(store.remove_connection("CON1"));
  found = store.lookup_session_with_connection("SES1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "CON2");
}

TEST(SessionDataStoreTest, ClaimedParentSessions) {
  SessionDataStore store;
  EXPECT_FALSE(store.is_parent_claimed("SES1"));
  EXPECT_TRUE(store.try_claim_parent_session("SES1"));
  EXPECT_FALSE(store.try_claim_parent_session("SES1"));
  EXPECT_TRUE(store.is_parent_claimed("SES1"));

  store.claim_parent_session("SES2");
  store.claim_parent_session("SES2");
  store.release_session_ids({"SES2", "SES7"});
  EXPECT_FALSE(store.is_parent_claimed("SES2"));
  EXPECT_TRUE(store.is_parent_claimed("SES1"));
  store.release_session_ids({});
  EXPECT_TRUE(store.is_parent_claimed("SES1"));
}

// The eviction check as an insert sees it: `open` records, `completed` of
// which closed, then one more insert.
struct EvictionCase {
  std::size_t total;
  std::size_t completed;
  std::optional<std::string> log;  // the message at insert, if any
  std::size_t after;               // records once the insert is done
};

class SessionDataStoreEvictionTest : public ::testing::TestWithParam<EvictionCase> {};

TEST_P(SessionDataStoreEvictionTest, RunsAtTheThresholdAndRemovesEarliestClosedFirst) {
  const EvictionCase& c = GetParam();
  SessionDataStore store;
  for (std::size_t i = 0; i < c.total; ++i) store.insert_connection(open_record(conn_name(i)));
  ASSERT_EQ(store.connection_count(), c.total);
  // Close times run backwards over the ids, so the last closed ids go first;
  // every closed record carries a session.
  for (std::size_t i = 0; i < c.completed; ++i) {
    const std::string id = conn_name(i);
    store.modify_connection(id, [&](ConnectionData& r) { r.closed_at = 10'000 - i; });
    store.insert_session(id, "SES" + std::to_string(i), session_of("SES" + std::to_string(i), id));
  }

  LogCapture logs(std::string(kTarget) + "=info");
  store.insert_connection(open_record("CON-new"));

  EXPECT_EQ(store.connection_count(), c.after);
  const auto messages = logs.messages(kTarget);
  if (c.log) {
    EXPECT_EQ(messages, std::vector<std::string>{*c.log});
  } else {
    EXPECT_TRUE(messages.empty());
  }
  const std::size_t removed = c.total + 1 - c.after;
  // The removed ones are those that closed earliest (the highest indices),
  // sessions included; the rest are all still there.
  for (std::size_t i = 0; i < c.total; ++i) {
    const bool gone = i < c.completed && i >= c.completed - removed;
    EXPECT_EQ(store.lookup_connection(conn_name(i)).has_value(), !gone) << i;
    if (i < c.completed) {
      EXPECT_EQ(store.lookup_session("SES" + std::to_string(i)).has_value(), !gone) << i;
    }
  }
  EXPECT_TRUE(store.lookup_connection("CON-new"));
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, SessionDataStoreEvictionTest,
    ::testing::Values(
        EvictionCase{899, 10, std::nullopt, 900},
        EvictionCase{900, 10, "SessionDataStore: Cleaned up 10 completed connections, 890 remaining", 891},
        EvictionCase{1000, 600, "SessionDataStore: Cleaned up 500 completed connections, 500 remaining", 501},
        EvictionCase{1000, 100, "SessionDataStore: Cleaned up 100 completed connections, 900 remaining", 901},
        EvictionCase{950, 0, "SessionDataStore: 950 connections in memory but none are completed - cannot evict",
                     951}));

TEST(SessionDataStoreEvictionLogTest, WarningIsAtWarnLevel) {
  SessionDataStore store;
  for (std::size_t i = 0; i < SessionDataStore::kEvictThreshold; ++i) store.insert_connection(open_record(conn_name(i)));
  LogCapture logs(std::string(kTarget) + "=warn");
  store.insert_connection(open_record("CON-new"));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARNING " + std::string(kTarget) +
                                     ": SessionDataStore: 900 connections in memory but none are completed - cannot "
                                     "evict"});
}

// Open connections are never completed in the store, so past the threshold
// every accept finds none to evict: with thousands open (clients parked while
// their rows wait for a locked database) that check must not walk them all,
// with every shard held, on each accept. Then the records that did close go
// as before.
TEST(SessionDataStoreEvictionLogTest, ManyOpenRecordsCostEachInsertNoWalkOfThemAll) {
  static constexpr std::size_t kOpen = 15'000;
  SessionDataStore store;
  {
    LogCapture logs(std::string(kTarget) + "=warn");
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kOpen; ++i) store.insert_connection(open_record(conn_name(i)));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(store.connection_count(), kOpen);
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms for " << kOpen << " inserts";
    EXPECT_EQ(logs.count_containing("none are completed - cannot evict"), kOpen - SessionDataStore::kEvictThreshold);
  }

  for (std::size_t i = 0; i < 10; ++i) store.modify_connection(conn_name(i), [&](ConnectionData& r) { r.closed_at = 5 + i; });
  store.modify_connection(conn_name(3), [](ConnectionData& r) { r.closed_at.reset(); });
  LogCapture info(std::string(kTarget) + "=info");
  store.insert_connection(open_record("CON-new"));
  EXPECT_EQ(info.messages(kTarget), std::vector<std::string>{"SessionDataStore: Cleaned up 9 completed connections, " +
                                                             std::to_string(kOpen - 9) + " remaining"});
  EXPECT_TRUE(store.lookup_connection(conn_name(3)));
  EXPECT_FALSE(store.lookup_connection(conn_name(4)));
}

// Many connection tasks at once, each inserting and changing the sessions of
// its own connection while reading the others'.
TEST(SessionDataStoreTest, ConcurrentSessionsOfSeparateConnections) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kSessions = 200;
  SessionDataStore store;
  std::atomic<std::size_t> claims{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string conn = conn_name(t);
      store.insert_connection(open_record(conn));
      for (std::size_t i = 0; i < kSessions; ++i) {
        const std::string sid = conn + "-SES" + std::to_string(i);
        store.insert_session(conn, sid, session_of(sid, conn));
        store.modify_session(sid, [](SessionData& s) { s.bytes_sent += 1; });
        store.modify_session(sid, [](SessionData& s) { s.bytes_sent += 1; });
        (void)store.lookup_session(conn_name((t + 1) % kThreads) + "-SES" + std::to_string(i));
        if (store.try_claim_parent_session("SHARED" + std::to_string(i))) claims.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(claims.load(), kSessions);  // each shared id claimed exactly once
  EXPECT_EQ(store.connection_count(), kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    const auto record = store.lookup_connection(conn_name(t));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->session_records.size(), kSessions);
    for (const auto& [id, s] : record->session_records) EXPECT_EQ(s.bytes_sent, 2u) << id;
  }
}

// A connection that leaves while its task still adds and changes sessions:
// whatever was added before it left goes out with its record, what comes
// after is dropped, and no session of it stays reachable by id.
TEST(SessionDataStoreTest, SessionsAddedWhileTheirConnectionLeavesAreNeverLeftBehind) {
  constexpr std::size_t kRounds = 50;
  constexpr std::size_t kSessions = 200;
  for (std::size_t round = 0; round < kRounds; ++round) {
    SessionDataStore store;
    const std::string conn = conn_name(round);
    store.insert_connection(open_record(conn));
    std::atomic<bool> go{false};
    std::thread adder([&] {
      while (!go.load()) std::this_thread::yield();
      for (std::size_t i = 0; i < kSessions; ++i) {
        const std::string sid = "SES" + std::to_string(i);
        store.insert_session(conn, sid, session_of(sid, conn));
        store.modify_session(sid, [](SessionData& s) { s.bytes_sent += 1; });
      }
    });
    go.store(true);
    std::optional<ConnectionData> removed;
    while (!removed) removed = store.remove_connection(conn);
    adder.join();

    for (std::size_t i = 0; i < kSessions; ++i) {
      const std::string sid = "SES" + std::to_string(i);
      EXPECT_FALSE(store.lookup_session(sid)) << sid;
      EXPECT_FALSE(store.modify_session(sid, [](SessionData&) {}));
    }
    // The record left with a prefix of the sessions, each whole.
    for (std::size_t i = 0; i < removed->session_records.size(); ++i) {
      EXPECT_TRUE(removed->session_records.contains("SES" + std::to_string(i))) << i;
    }
    EXPECT_EQ(store.connection_count(), 0u);
    EXPECT_TRUE(store.connection_ids().empty());
  }
}

}  // namespace
}  // namespace vantrel::core::hooks
