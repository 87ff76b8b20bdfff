#include "storage/connection_repo.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "storage/stored_json.hpp"

namespace vantrel::storage {
namespace {

using core::ConnectionState;
using platform::testing_support::TempDir;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

core::ProcessInfo process(std::string name) {
  return core::ProcessInfo{name, 77, "", "", "IPv4/6", "", "", "TCP", name, "/icons/" + name + ".png"};
}

core::Connection connection(std::string id, std::int64_t created_at_ms) {
  core::Connection c;
  c.id = std::move(id);
  c.client_addr = core::SocketAddr{"127.0.0.1", 50000};
  c.protocol = "HTTP/1.1";
  c.state = ConnectionState::Active;
  c.created_at = created_at_ms;
  return c;
}

class ConnectionRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_storage_pool(dir_.path() / "vantrel.db", PoolSettings{4, 5, true});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    repo_ = ConnectionRepository::create(pool_);
  }

  void exec(const std::string& sql) {
    auto lease = pool_->get();
    ASSERT_TRUE(lease) << lease.error();
    auto r = (*lease)->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  // One column of one row, as text ("NULL" for SQL NULL) with its storage class.
  std::string stored(std::string_view id, std::string_view column) {
    auto lease = pool_->get();
    EXPECT_TRUE(lease) << lease.error();
    if (!lease) return "<no lease>";
    auto st = (*lease)->prepare("SELECT typeof(\"" + std::string(column) + "\"), \"" + std::string(column) +
                                "\" FROM \"connections\" WHERE \"id\" = ?");
    EXPECT_TRUE(st) << st.error();
    if (!st || !st->bind(1, id) || !st->step().value_or(false)) return "<no row>";
    if (st->is_null(1)) return "NULL";
    return st->column_text(0) + " " + st->column_text(1);
  }

  // A raw row; `columns` and `values` are SQL fragments of the test's own.
  void insert_raw(std::string_view id, std::string_view client_addr, std::string_view state,
                  std::string_view extra_columns = "", std::string_view extra_values = "") {
    exec("INSERT INTO connections (id, client_addr, protocol, state, created_at" + std::string(extra_columns) +
         ") VALUES ('" + std::string(id) + "', '" + std::string(client_addr) + "', 'HTTP/1.1', '" +
         std::string(state) + "', 1700000000" + std::string(extra_values) + ")");
  }

  void insert_session(std::string_view id, std::string_view connection_id) {
    exec("INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
         "request_body_type, response_headers, response_body_type, timing_json, created_at, updated_at) VALUES ('" +
         std::string(id) + "', '" + std::string(connection_id) +
         "', 'HTTP/1.1', 'GET', 'http://a/', 200, '{}', 'none', '{}', 'none', '{}', 1, 1)");
  }

  std::vector<std::string> ids(const utils::Result<std::vector<core::Connection>>& list) {
    std::vector<std::string> out;
    EXPECT_TRUE(list) << list.error();
    if (list) {
      for (const auto& c : *list) out.push_back(c.id);
    }
    return out;
  }

  TempDir dir_;
  DbPool pool_;
  std::shared_ptr<ConnectionRepository> repo_;
};

TEST_F(ConnectionRepoTest, ASecondSaveUpdatesOnlyTheClosingColumns) {
  auto first = connection("c1", 1'700'000'000'123);
  first.client_addr = core::SocketAddr{"::1", 443};
  first.server_addr = core::SocketAddr{"93.184.216.34", 443};
  first.client_process_info = process("curl");
  ASSERT_TRUE(repo_->save_connection(first));
  EXPECT_EQ(stored("c1", "created_at"), "integer 1700000000");
  EXPECT_EQ(stored("c1", "client_addr"), "text [::1]:443");
  EXPECT_EQ(stored("c1", "server_addr"), "text 93.184.216.34:443");
  EXPECT_EQ(stored("c1", "state"), "text active");
  EXPECT_EQ(stored("c1", "client_process_info"), "text " + encode_process_info(process("curl")));
  EXPECT_EQ(stored("c1", "closed_at"), "NULL");
  EXPECT_EQ(stored("c1", "close_reason"), "NULL");

  auto second = connection("c1", 1'800'000'000'000);
  second.client_addr = core::SocketAddr{"10.0.0.9", 1};
  second.protocol = "TLS";
  second.client_process_info = process("wget");
  second.state = ConnectionState::Completed;
  second.closed_at = 1'700'000'005'999;
  second.close_reason = core::close_reason::Error{{"peer \"reset\""}};
  second.close_reason_message = "connection reset";
  ASSERT_TRUE(repo_->save_connection(second));

  auto read = repo_->get_connection("c1");
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().to_string());
  auto expected = first;
  expected.created_at = 1'700'000'000'000;
  expected.server_addr.reset();  // the second record has none, so it is cleared
  expected.state = ConnectionState::Completed;
  expected.closed_at = 1'700'000'005'000;
  expected.close_reason = second.close_reason;
  expected.close_reason_message = "connection reset";
  EXPECT_EQ(**read, expected);
  EXPECT_EQ(stored("c1", "close_reason"), R"(text {"Error":"peer \"reset\""})");
  EXPECT_EQ(stored("c1", "server_addr"), "NULL");

  // The active record saved again (a write from while the connection was
  // open, landing late) leaves the completed row as it is.
  ASSERT_TRUE(repo_->save_connection(first));
  auto again = repo_->get_connection("c1");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, expected);
}

TEST_F(ConnectionRepoTest, OnlyAnActiveRowMovesToAnotherState) {
  struct Case {
    const char* name;
    ConnectionState stored;
    ConnectionState saved;
    bool changes;
  };
  const Case cases[] = {
      {"active updated while open", ConnectionState::Active, ConnectionState::Active, true},
      {"active closed", ConnectionState::Active, ConnectionState::Completed, true},
      {"completed saved completed again", ConnectionState::Completed, ConnectionState::Completed, true},
      {"completed never reopened", ConnectionState::Completed, ConnectionState::Active, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "c" + std::to_string(++n);
    auto before = connection(id, 1'000'000);
    before.state = c.stored;
    if (c.stored == ConnectionState::Completed) before.closed_at = 2'000'000;
    ASSERT_TRUE(repo_->save_connection(before)) << c.name;

    auto update = connection(id, 1'000'000);
    update.state = c.saved;
    update.server_addr = core::SocketAddr{"192.0.2.1", 80};
    if (c.saved == ConnectionState::Completed) {
      update.closed_at = 3'000'000;
      update.close_reason = core::close_reason::Timeout{};
    }
    ASSERT_TRUE(repo_->save_connection(update)) << c.name;

    auto read = repo_->get_connection(id);
    ASSERT_TRUE(read && *read) << c.name;
    EXPECT_EQ((*read)->state, c.changes ? c.saved : c.stored) << c.name;
    EXPECT_EQ((*read)->closed_at, c.changes ? update.closed_at : before.closed_at) << c.name;
    EXPECT_EQ((*read)->server_addr, c.changes ? update.server_addr : before.server_addr) << c.name;
  }
}

TEST_F(ConnectionRepoTest, TimesPast2038KeepTheirWholeSeconds) {
  auto c = connection("late", 4'102'444'800'123);  // 2100-01-01
  c.closed_at = 4'102'444'801'999;
  c.state = ConnectionState::Completed;
  ASSERT_TRUE(repo_->save_connection(c));
  EXPECT_EQ(stored("late", "created_at"), "integer 4102444800");
  EXPECT_EQ(stored("late", "closed_at"), "integer 4102444801");
  auto read = repo_->get_connection("late");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->created_at, 4'102'444'800'000);
  EXPECT_EQ((*read)->closed_at, 4'102'444'801'000);
}

TEST_F(ConnectionRepoTest, RowsReadLenientlyExceptForTheirAddresses) {
  struct Case {
    std::string state;
    std::string process_info;  // SQL literal
    std::string close_reason;  // SQL literal
    ConnectionState expected_state;
    bool has_process;
    std::optional<core::CloseReason> expected_reason;
  };
  const std::string curl = "'" + encode_process_info(process("curl")) + "'";
  const Case cases[] = {
      {"active", curl, "NULL", ConnectionState::Active, true, std::nullopt},
      {"completed", "'null'", R"('"Normal"')", ConnectionState::Completed, false, core::close_reason::Normal{}},
      {"Completed", "'{}'", R"('{"Normal":null}')", ConnectionState::Active, false, core::close_reason::Normal{}},
      {"completed ", "''", "'Normal'", ConnectionState::Active, false, std::nullopt},
      {"closed", "'not json'", R"('"normal"')", ConnectionState::Active, false, std::nullopt},
      {"", R"('{"command":"x"}')", R"('"Error"')", ConnectionState::Active, false, std::nullopt},
      {"ACTIVE", curl, "''", ConnectionState::Active, true, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string id = "r" + std::to_string(i);
    insert_raw(id, "192.168.1.7:50001", c.state, ", client_process_info, close_reason",
               ", " + c.process_info + ", " + c.close_reason);
    auto read = repo_->get_connection(id);
    ASSERT_TRUE(read && *read) << c.state << " " << (read ? "none" : read.error().to_string());
    EXPECT_EQ((*read)->state, c.expected_state) << "'" << c.state << "'";
    EXPECT_EQ((*read)->client_process_info.has_value(), c.has_process) << c.process_info;
    EXPECT_EQ((*read)->close_reason, c.expected_reason) << c.close_reason;
    EXPECT_EQ((*read)->client_addr, (core::SocketAddr{"192.168.1.7", 50001}));
    EXPECT_EQ((*read)->created_at, 1'700'000'000'000);
  }
  // The column default reads as no process too.
  insert_raw("default", "[::1]:9", "active");
  EXPECT_EQ(stored("default", "client_process_info"), "text {}");
  auto read = repo_->get_connection("default");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->client_process_info, std::nullopt);
  EXPECT_EQ((*read)->client_addr, (core::SocketAddr{"::1", 9}));
}

TEST_F(ConnectionRepoTest, AnUnreadableAddressFailsTheReadAndTheWholeList) {
  ASSERT_TRUE(repo_->save_connection(connection("good", 1'000)));
  insert_raw("host", "localhost:80", "active");
  insert_raw("server", "127.0.0.1:80", "active", ", server_addr", ", 'example.com:443'");

  auto host = repo_->get_connection("host");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), utils::ProxyError::internal("Invalid client addr: invalid socket address syntax"));
  auto server = repo_->get_connection("server");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), utils::ProxyError::internal("Invalid server addr: invalid socket address syntax"));

  auto all = repo_->list_connections();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), utils::ProxyError::Kind::Internal);
  EXPECT_FALSE(repo_->list_active_connections());
  auto good = repo_->get_connection("good");
  EXPECT_TRUE(good && *good);
}

TEST_F(ConnectionRepoTest, UpdatesChangeExistingRowsOnly) {
  auto missing = repo_->get_connection("nobody");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(repo_->update_connection_state("nobody", ConnectionState::Completed));
  EXPECT_TRUE(repo_->update_server_addr("nobody", core::SocketAddr{"1.2.3.4", 80}));
  EXPECT_TRUE(repo_->close_connection("nobody", core::close_reason::Timeout{}, "late"));
  EXPECT_TRUE(ids(repo_->list_connections()).empty());

  ASSERT_TRUE(repo_->save_connection(connection("c", 5'000)));
  ASSERT_TRUE(repo_->update_server_addr("c", core::SocketAddr{"2001:db8::1", 8443}));
  EXPECT_EQ(stored("c", "server_addr"), "text [2001:db8::1]:8443");
  ASSERT_TRUE(repo_->update_connection_state("c", ConnectionState::Completed));
  EXPECT_EQ(stored("c", "state"), "text completed");
  EXPECT_EQ(stored("c", "closed_at"), "NULL");
}

TEST_F(ConnectionRepoTest, CloseTakesItsTimeFromTheClock) {
  auto c = connection("c", 1'000);
  c.closed_at = 2'000;  // a record's closing time plays no part
  ASSERT_TRUE(repo_->save_connection(c));
  const auto before = now_seconds();
  ASSERT_TRUE(repo_->close_connection("c", core::close_reason::ServerDisconnect{}, "upstream closed"));
  const auto after = now_seconds();
  auto read = repo_->get_connection("c");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->state, ConnectionState::Completed);
  ASSERT_TRUE((*read)->closed_at);
  EXPECT_GE(*(*read)->closed_at, before * 1000);
  EXPECT_LE(*(*read)->closed_at, after * 1000);
  EXPECT_EQ((*read)->close_reason, core::CloseReason{core::close_reason::ServerDisconnect{}});
  EXPECT_EQ((*read)->close_reason_message, "upstream closed");
  EXPECT_EQ(stored("c", "close_reason"), R"(text "ServerDisconnect")");

  ASSERT_TRUE(repo_->close_connection("c", std::nullopt, std::nullopt));
  EXPECT_EQ(stored("c", "close_reason"), "NULL");
  EXPECT_EQ(stored("c", "close_reason_message"), "NULL");
}

TEST_F(ConnectionRepoTest, ListsAreNewestFirst) {
  auto closed = connection("old-closed", 1'000'000);
  closed.state = ConnectionState::Completed;
  ASSERT_TRUE(repo_->save_connection(closed));
  ASSERT_TRUE(repo_->save_connection(connection("mid", 2'000'000)));
  ASSERT_TRUE(repo_->save_connection(connection("new", 3'000'000)));
  auto late_closed = connection("newest-closed", 4'000'000);
  late_closed.state = ConnectionState::Completed;
  ASSERT_TRUE(repo_->save_connection(late_closed));
  insert_raw("odd-state", "127.0.0.1:1", "Active");  // created 1700000000 s, read as Active

  EXPECT_EQ(ids(repo_->list_connections()),
            (std::vector<std::string>{"odd-state", "newest-closed", "new", "mid", "old-closed"}));
  // The selection compares the stored text; only the reading maps odd texts to Active.
  EXPECT_EQ(ids(repo_->list_active_connections()), (std::vector<std::string>{"new", "mid"}));
}

TEST_F(ConnectionRepoTest, OrphanCleanupDeletesConnectionsNoSessionRefersTo) {
  auto done = connection("done", 1'000);
  done.state = ConnectionState::Completed;
  ASSERT_TRUE(repo_->save_connection(done));
  ASSERT_TRUE(repo_->save_connection(connection("live", 2'000)));
  ASSERT_TRUE(repo_->save_connection(connection("used", 3'000)));
  insert_session("s1", "used");

  auto removed = repo_->cleanup_orphan_connections({});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(ids(repo_->list_connections()), (std::vector<std::string>{"used"}));

  auto none_left = repo_->cleanup_orphan_connections({});
  ASSERT_TRUE(none_left);
  EXPECT_EQ(*none_left, 0u);

  ASSERT_TRUE(repo_->save_connection(connection("a", 4'000)));
  ASSERT_TRUE(repo_->save_connection(connection("b", 5'000)));
  const std::vector<std::string> candidates{"a", "used", "a", "unknown", "a"};
  auto named = repo_->cleanup_orphan_connections(candidates);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, 1u);
  EXPECT_EQ(ids(repo_->list_connections()), (std::vector<std::string>{"b", "used"}));
}

TEST_F(ConnectionRepoTest, OrphanCleanupWorksThroughManyCandidates) {
  std::vector<std::string> candidates;
  for (int i = 0; i < 300; ++i) {
    candidates.push_back("c" + std::to_string(i));
    ASSERT_TRUE(repo_->save_connection(connection(candidates.back(), i * 1000)));
  }
  insert_session("s", "c150");
  auto removed = repo_->cleanup_orphan_connections(candidates);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 299u);
  EXPECT_EQ(ids(repo_->list_connections()), (std::vector<std::string>{"c150"}));
}

// Each row whole, as text, in id order; and the table's schema as it stands.
std::string dump(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return "<" + st.error().text() + ">";
  std::string out;
  while (st->step().value_or(false)) {
    for (int i = 0; i < st->column_count(); ++i) out += (st->is_null(i) ? "NULL" : st->column_text(i)) + "|";
    out += "\n";
  }
  return out;
}

// When most rows go the table is made anew, when few go they are deleted; either
// way exactly the orphans go (for the closed-only clean-up, not the open ones),
// the rows that stay are as they were, and so is the schema.
TEST_F(ConnectionRepoTest, OrphanCleanupKeepsExactlyTheRowsItMustAndTheSchema) {
  struct Case {
    const char* name;
    int rows;
    int referenced_every;  // every this many rows a session names one
    bool closed_only;
  };
  const Case cases[] = {
      {"most go", 90, 15, false},
      {"most go, closed only", 90, 15, true},
      {"few go", 90, 1, false},  // rows 0 mod 10 orphaned below
      {"few go, closed only", 90, 1, true},
  };
  const std::string schema_sql =
      R"(SELECT "type", "name", "tbl_name", "sql" FROM "sqlite_master" WHERE "tbl_name" IN ('connections', 'sessions') )"
      R"(ORDER BY "name")";
  const std::string rows_sql = R"(SELECT * FROM "connections" ORDER BY "id")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sessions");
    exec("DELETE FROM connections");
    std::vector<std::string> staying;
    std::uint64_t open_orphans = 0;  // what the closed-only clean-up leaves for the other
    for (int i = 0; i < c.rows; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "c%03d", i);
      auto row = connection(id, 1'000'000 + i * 1000);
      row.server_addr = core::SocketAddr{"192.0.2.7", static_cast<std::uint16_t>(8000 + i)};
      row.client_process_info = process("curl");
      const bool open = i % 4 == 1;
      if (!open) {
        row.state = ConnectionState::Completed;
        row.closed_at = row.created_at + 500;
        row.close_reason = core::close_reason::ClientDisconnect{};
        row.close_reason_message = "bye";
      }
      ASSERT_TRUE(repo_->save_connection(row));
      const bool referenced = i % c.referenced_every == 0 && !(c.referenced_every == 1 && i % 10 == 0);
      if (referenced) insert_session("s" + std::string(id), id);
      if (referenced || (c.closed_only && open)) staying.push_back(id);
      if (!referenced && c.closed_only && open) ++open_orphans;
    }
    auto lease = pool_->get();
    ASSERT_TRUE(lease) << lease.error();
    const std::string schema_before = dump(**lease, schema_sql);
    std::string rows_expected;
    for (const auto& id : staying) {
      rows_expected += dump(**lease, R"(SELECT * FROM "connections" WHERE "id" = ')" + id + "'");
    }

    auto removed = c.closed_only ? repo_->cleanup_closed_orphan_connections({}) : repo_->cleanup_orphan_connections({});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, static_cast<std::uint64_t>(c.rows) - staying.size());
    EXPECT_EQ(dump(**lease, rows_sql), rows_expected);
    EXPECT_EQ(dump(**lease, schema_sql), schema_before);
    EXPECT_EQ(dump(**lease, "PRAGMA foreign_key_check"), "");
    EXPECT_EQ(dump(**lease, "PRAGMA integrity_check"), "ok|\n");
    auto again = repo_->cleanup_orphan_connections({});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, open_orphans);

    // The writer still refuses a session of a connection it does not have.
    auto orphan_session = [](Connection& db) {
      return db.exec("INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
                     "request_body_type, response_headers, response_body_type, timing_json, created_at, updated_at) "
                     "VALUES ('lost', 'nobody', 'HTTP/1.1', 'GET', 'http://a/', 200, '{}', 'none', '{}', 'none', "
                     "'{}', 1, 1)");
    };
    auto refused = pool_->writes().run("write: ", orphan_session);
    EXPECT_FALSE(refused);
    if (!refused) EXPECT_EQ(refused.error().text(), "FOREIGN KEY constraint failed");
  }
}

TEST_F(ConnectionRepoTest, SavesFromManyThreadsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto c = connection("t" + std::to_string(t) + "-" + std::to_string(i), (t * kEach + i) * 1000);
        if (!repo_->save_connection(c)) ++failures;
        c.state = ConnectionState::Completed;
        c.closed_at = c.created_at + 1000;
        if (!repo_->save_connection(c)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = repo_->list_connections();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), std::size_t{kThreads * kEach});
  for (const auto& c : *all) {
    EXPECT_EQ(c.state, ConnectionState::Completed) << c.id;
    EXPECT_EQ(c.closed_at, c.created_at + 1000) << c.id;
  }
  auto active = repo_->list_active_connections();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
}

TEST_F(ConnectionRepoTest, FailuresNameTheStepAndCarrySqlitesText) {
  ASSERT_TRUE(repo_->save_connection(connection("c1", 1'000)));
  exec("DROP TABLE sessions");
  auto count = repo_->cleanup_orphan_connections({});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), utils::ProxyError::database_error(
                               "Failed to count session references for connection c1: no such table: sessions"));

  exec("DROP TABLE connections");
  using utils::ProxyError;
  const std::vector<std::string> one{"c1"};
  const std::pair<utils::Result<void>, std::string> writes[] = {
      {repo_->save_connection(connection("c2", 1)), "Failed to save connection: "},
      {repo_->update_connection_state("c1", ConnectionState::Completed), "Failed to update connection state: "},
      {repo_->close_connection("c1", std::nullopt, std::nullopt), "Failed to close connection: "},
      {repo_->update_server_addr("c1", core::SocketAddr{"1.1.1.1", 1}), "Failed to update server addr: "},
  };
  for (const auto& [result, prefix] : writes) {
    ASSERT_FALSE(result) << prefix;
    EXPECT_EQ(result.error(), ProxyError::database_error(prefix + "no such table: connections"));
  }
  EXPECT_EQ(repo_->get_connection("c1").error(),
            ProxyError::database_error("Failed to find connection: no such table: connections"));
  EXPECT_EQ(repo_->list_connections().error(),
            ProxyError::database_error("Failed to list connections: no such table: connections"));
  EXPECT_EQ(repo_->list_active_connections().error(),
            ProxyError::database_error("Failed to list active connections: no such table: connections"));
  EXPECT_EQ(repo_->cleanup_orphan_connections({}).error(),
            ProxyError::database_error("Failed to list connections for orphan cleanup: no such table: connections"));

  exec("CREATE TABLE sessions (id TEXT, connection_id TEXT)");
  EXPECT_EQ(repo_->cleanup_orphan_connections(one).error(),
            ProxyError::database_error("Failed to delete orphan connection c1: no such table: connections"));
}

// Reads wait for the pool; writes go to the writer's own connection and land.
TEST_F(ConnectionRepoTest, AFailedCheckoutFailsReadsButNotWrites) {
  auto pool = open_storage_pool(dir_.path() / "small.db", PoolSettings{1, 1, true});
  ASSERT_TRUE(pool) << pool.error();
  ConnectionRepository repo(*pool);
  auto held = (*pool)->get();
  ASSERT_TRUE(held);
  const auto expected = utils::ProxyError::database_error("Failed to get DB connection: timed out waiting for connection");
  auto read = repo.get_connection("c");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), expected);
  EXPECT_TRUE(repo.save_connection(connection("c", 1)));
}

}  // namespace
}  // namespace vantrel::storage
