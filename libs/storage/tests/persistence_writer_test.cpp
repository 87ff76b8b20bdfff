// The session recorder's writes through the SQLite writer: the rows a
// connection and its sessions leave in the database, rows queued without
// waiting landing in their order, a batch of new rows and rows saved before
// left as saves one at a time leave them, a session whose connection was
// never written, and the order of a connection's two writes.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recorder/hooks_persistence.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "pool_queries.hpp"
#include "storage/connection_repo.hpp"
#include "storage/record_writer.hpp"
#include "storage/session_repo.hpp"
#include "storage/stats_tally.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace vantrel::storage {
namespace {

using core::ConnectionState;
using platform::testing_support::TempDir;
using testing_support::LogCapture;

constexpr std::string_view kTarget = "vantrel_core::layer::hooks::persistence";

core::SessionData session(std::string id, std::string connection_id) {
  core::SessionData s;
  s.session_id = std::move(id);
  s.connection_id = std::move(connection_id);
  s.protocol = "HTTP/1.1";
  s.method = "GET";
  s.url = "http://example.test/";
  s.status_code = 200;
  s.created_at = 1'700'000'000'789;
  s.completed_at = 1'700'000'001'234;
  s.timing_collector.emplace();
  s.timing_collector->set_total(40);
  return s;
}

core::hooks::ConnectionData accepted(std::string id, std::string client_addr) {
  core::hooks::ConnectionData c;
  c.id = std::move(id);
  c.client_addr = std::move(client_addr);
  c.protocol = "TCP";
  c.proxy_protocol = "HTTP/1.1";
  c.created_at = 1'700'000'000'456;
  return c;
}

class PersistenceWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_storage_pool(dir_.path() / "db" / "vantrel.db", PoolSettings{});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    auto sessions = SessionRepository::create(pool_, dir_.path() / "body_cache");
    hook_.session_storage = sessions;
    hook_.connection_storage = ConnectionRepository::create(pool_);
    hook_.writer = std::make_shared<RecordWriter>(sessions);
  }

  bool persist(const core::SessionData& s) {
    return utils::block_on(runtime_, core::persist_session(hook_, std::make_shared<const core::SessionData>(s)));
  }
  bool persist(const core::hooks::ConnectionData& c) {
    return utils::block_on(runtime_, core::persist_connection(hook_, c));
  }

  void exec(const std::string& sql) { testing_support::exec_sql(*pool_, sql); }
  std::string scalar(const std::string& sql) { return testing_support::scalar_sql(*pool_, sql); }

  std::string connection_column(std::string_view id, std::string_view column) {
    return scalar("SELECT \"" + std::string(column) + "\" FROM connections WHERE id = '" + std::string(id) + "'");
  }

  std::vector<std::string> lines() const { return logs_.messages(kTarget); }

  LogCapture logs_;
  TempDir dir_;
  DbPool pool_;
  core::PersistenceHook hook_;
  utils::Runtime runtime_{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 2}};
};

TEST_F(PersistenceWriterTest, AConnectionWithItsSessionFromAcceptToClose) {
  core::hooks::ConnectionData connection = accepted("CON1", "[::1]:5000");
  ASSERT_TRUE(persist(connection));
  EXPECT_EQ(connection_column("CON1", "client_addr"), "[::1]:5000");
  EXPECT_EQ(connection_column("CON1", "state"), "active");
  // One unit from the record to the column: milliseconds in, whole seconds stored.
  EXPECT_EQ(connection_column("CON1", "created_at"), "1700000000");

  ASSERT_TRUE(persist(session("SES1", "CON1")));
  EXPECT_EQ(scalar("SELECT connection_id FROM sessions WHERE id = 'SES1'"), "CON1");

  connection.closed_at = 1'700'000'009'999;
  connection.close_reason = core::close_reason::Error{{"connection reset"}};
  connection.close_reason_message = "connection reset";
  ASSERT_TRUE(persist(connection));
  auto row = hook_.connection_storage->get_connection("CON1");
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().to_string());
  EXPECT_EQ((*row)->state, ConnectionState::Completed);
  EXPECT_EQ((*row)->client_addr, (core::SocketAddr{"::1", 5000}));
  EXPECT_EQ((*row)->created_at, 1'700'000'000'000);
  EXPECT_EQ((*row)->closed_at, 1'700'000'009'000);
  EXPECT_EQ((*row)->close_reason, connection.close_reason);
  EXPECT_EQ((*row)->close_reason_message, "connection reset");
  EXPECT_TRUE(lines().empty()) << logs_.joined();
}

// Nothing is awaited but the flush: the writer's order puts the connection's
// row in place before its sessions.
TEST_F(PersistenceWriterTest, RowsQueuedWithoutWaitingLandInOrderByTheFlush) {
  auto queue_all = [](const core::PersistenceHook* hook) -> utils::Awaitable<void> {
    for (int c = 0; c < 5; ++c) {
      const std::string cid = "CON" + std::to_string(c);
      co_await core::queue_connection(*hook, accepted(cid, "127.0.0.1:5000"));
      for (int i = 0; i < 40; ++i) {
        auto snapshot = std::make_shared<const core::SessionData>(session(cid + "-" + std::to_string(i), cid));
        const bool queued = co_await core::queue_session(*hook, std::move(snapshot));
        EXPECT_TRUE(queued);
      }
    }
    co_await core::flush_writes(*hook);
  };
  utils::block_on(runtime_, queue_all(&hook_));
  EXPECT_EQ(scalar("SELECT count(*) FROM connections"), "5");
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "200");
  EXPECT_TRUE(lines().empty()) << logs_.joined();
}

// A finished session's snapshot is queued as it is and its row built on the
// writer's thread: it reads back as the session's own row, bodies included.
TEST_F(PersistenceWriterTest, ASnapshotIsWrittenAsTheSessionItHolds) {
  ASSERT_TRUE(persist(accepted("CON1", "127.0.0.1:5000")));
  struct Case {
    std::string id;
    std::size_t body_size;
    std::string stored_as;
  };
  const Case cases[] = {{"SES-inline", 2048, "memory"}, {"SES-file", core::kInlineBodyLimit + 1, "file"}};
  auto queue = [](const core::PersistenceHook* hook,
                  std::shared_ptr<const core::SessionData> snapshot) -> utils::Awaitable<bool> {
    const bool queued = co_await core::queue_session(*hook, std::move(snapshot));
    co_await core::flush_writes(*hook);
    co_return queued;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    core::SessionData s = session(c.id, "CON1");
    s.response.emplace();
    s.response->status_code = 200;
    s.response_body = core::body_storage::Memory{std::vector<std::uint8_t>(c.body_size, 'z')};
    EXPECT_TRUE(utils::block_on(runtime_, queue(&hook_, std::make_shared<const core::SessionData>(std::move(s)))));
    EXPECT_EQ(scalar("SELECT response_body_type FROM sessions WHERE id = '" + c.id + "'"), c.stored_as);
    auto stored = hook_.session_storage->get_session(c.id);
    ASSERT_TRUE(stored && *stored) << (stored ? "no row" : stored.error().to_string());
    EXPECT_EQ((*stored)->status_code, 200);
    if (const auto* memory = std::get_if<core::body_storage::Memory>(&(*stored)->response_body)) {
      EXPECT_EQ(memory->bytes, std::vector<std::uint8_t>(c.body_size, 'z'));
    } else {
      const auto* file = std::get_if<core::body_storage::File>(&(*stored)->response_body);
      ASSERT_TRUE(file);
      EXPECT_EQ(std::filesystem::file_size(file->path), c.body_size);
    }
  }
  EXPECT_TRUE(lines().empty()) << logs_.joined();

  // One without its timer is refused before it reaches the writer.
  core::SessionData bare = session("SES-bare", "CON1");
  bare.timing_collector.reset();
  EXPECT_FALSE(utils::block_on(runtime_, queue(&hook_, std::make_shared<const core::SessionData>(std::move(bare)))));
  EXPECT_EQ(lines(), (std::vector<std::string>{"SessionData must have timing_collector - this is a programming error"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE id = 'SES-bare'"), "0");
}

// Holds the writer's thread until opened, so that what is queued meanwhile
// lands in the one batch behind it.
class WriterGate final : public WriteRequest {
 public:
  WriterGate(std::promise<void>& entered, std::shared_future<void> open) : entered_(entered), open_(std::move(open)) {}
  utils::Result<void> run(Connection&) override {
    entered_.set_value();
    open_.wait();
    return {};
  }
  void finish(utils::Result<void>) noexcept override {}
  std::string_view failure_prefix() const noexcept override { return ""; }

 private:
  std::promise<void>& entered_;
  std::shared_future<void> open_;
};

// Every session row, in id order, column by column: the time of the save left
// out, body paths (new random names) only as whether there is one.
std::vector<std::string> session_rows(Pool& pool) {
  auto lease = pool.get();
  EXPECT_TRUE(lease) << lease.error();
  if (!lease) return {};
  std::vector<std::string> names;
  auto columns = (*lease)->prepare("SELECT name FROM pragma_table_info('sessions') ORDER BY cid");
  EXPECT_TRUE(columns) << columns.error();
  while (columns && columns->step().value_or(false)) names.push_back(columns->column_text(0));
  auto st = (*lease)->prepare("SELECT * FROM sessions ORDER BY id");
  EXPECT_TRUE(st) << st.error();
  std::vector<std::string> rows;
  while (st && st->step().value_or(false)) {
    std::string row;
    for (int c = 0; c < st->column_count() && c < static_cast<int>(names.size()); ++c) {
      const std::string& name = names[static_cast<std::size_t>(c)];
      if (name == "updated_at") continue;
      row += name + '=';
      if (st->is_null(c)) row += "<null>";
      else row += name.ends_with("_body_path") ? "<file>" : st->column_text(c);
      row += '\n';
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::size_t body_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) n += entry.path().extension() == ".body";
  return n;
}

// A new row goes in by a plain insert, one saved before by the upsert: a
// batch that mixes them (one of them saved twice in it, one refused) leaves
// each row, its columns and body files, as saves one at a time leave it.
TEST_F(PersistenceWriterTest, ABatchOfNewAndStoredRowsLeavesWhatSingleSavesLeave) {
  struct Store {
    DbPool pool;
    std::shared_ptr<SessionRepository> repo;
    std::filesystem::path cache;
  };
  auto open_store = [&](std::string_view name) {
    Store store;
    auto pool = open_storage_pool(dir_.path() / name / "vantrel.db", PoolSettings{});
    EXPECT_TRUE(pool) << pool.error();
    store.pool = *pool;
    store.cache = dir_.path() / name / "body_cache";
    store.repo = SessionRepository::create(store.pool, store.cache);
    testing_support::exec_sql(*store.pool,
                              "INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                              "VALUES ('CON1', '127.0.0.1:5000', 'TCP', 'active', 1700000000)");
    return store;
  };
  const auto with_body = [](core::SessionData s, int status, std::size_t response_bytes,
                            std::size_t request_bytes = 0) {
    s.status_code = static_cast<std::uint16_t>(status);
    s.response.emplace();
    s.response->status_code = static_cast<std::uint16_t>(status);
    s.response_body = core::body_storage::Memory{std::vector<std::uint8_t>(response_bytes, 'r')};
    if (request_bytes > 0) s.request_body = core::body_storage::Memory{std::vector<std::uint8_t>(request_bytes, 'q')};
    return s;
  };
  constexpr std::size_t kLarge = core::kInlineBodyLimit + 1;
  const std::vector<core::SessionData> first = {
      with_body(session("SES-a", "CON1"), 200, kLarge),
      with_body(session("SES-b", "CON1"), 200, 10),
      with_body(session("SES-c", "CON1"), 200, 10),
  };
  std::vector<core::SessionData> mixed;
  {
    core::SessionData a = with_body(session("SES-a", "CON1"), 404, 20);  // its file goes
    a.url = "http://example.test/elsewhere";  // a row saved again keeps its URL
    a.completed_at = 1'700'000'002'000;
    a.error_msg = "not found";
    mixed.push_back(std::move(a));
  }
  mixed.push_back(with_body(session("SES-n1", "CON1"), 200, 30));
  mixed.push_back(with_body(session("SES-b", "CON1"), 200, kLarge));  // inline to a file
  mixed.push_back(with_body(session("SES-n2", "CON1"), 201, 5, kLarge));
  {
    core::SessionData again = with_body(session("SES-n1", "CON1"), 500, 0);
    again.error = true;
    mixed.push_back(std::move(again));
  }
  mixed.push_back(with_body(session("SES-x", "CON-missing"), 200, 10));
  mixed.push_back(with_body(session("SES-n3", "CON1"), 200, 40));

  Store single = open_store("single");
  Store batched = open_store("batched");
  for (const auto& s : first) {
    ASSERT_TRUE(single.repo->save_session(s));
    ASSERT_TRUE(batched.repo->save_session(s));
  }

  std::vector<std::string> single_outcomes;
  for (const auto& s : mixed) {
    auto r = single.repo->save_session(s);
    single_outcomes.push_back(r ? "ok" : r.error().to_string());
  }

  std::vector<std::optional<std::string>> batch_outcomes(mixed.size());
  {
    RecordWriter writer(batched.repo);
    WriteQueue& queue = batched.pool->writes();
    std::promise<void> entered;
    std::promise<void> open;
    core::WriterWake none;
    ASSERT_TRUE(queue.try_reserve(none));
    queue.queue_reserved(std::make_unique<WriterGate>(entered, open.get_future().share()));
    entered.get_future().wait();
    for (std::size_t i = 0; i < mixed.size(); ++i) {
      auto snapshot = std::make_shared<const core::SessionData>(mixed[i]);
      core::WriteOutcome done = [&batch_outcomes, i](utils::Result<void> r) {
        batch_outcomes[i] = r ? "ok" : r.error().to_string();
      };
      core::WriterWake wake;
      ASSERT_TRUE(writer.queue_session(snapshot, done, wake));
    }
    // Every save is queued, so one batch takes them all.
    EXPECT_EQ(queue.queued(), mixed.size());
    open.set_value();
    std::promise<void> flushed;
    writer.queue_flush([&flushed] { flushed.set_value(); });
    flushed.get_future().wait();
  }
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    SCOPED_TRACE(mixed[i].session_id);
    EXPECT_EQ(batch_outcomes[i], single_outcomes[i]);
  }
  EXPECT_EQ(single_outcomes[5], "Database error: Failed to save session: FOREIGN KEY constraint failed");

  const auto rows = session_rows(*single.pool);
  EXPECT_EQ(session_rows(*batched.pool), rows);
  ASSERT_EQ(rows.size(), 6u);
  // The upsert's own rules, which both ways keep: a row saved again takes the
  // new outcome and keeps where it was created.
  EXPECT_NE(rows[0].find("url=http://example.test/\n"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("status_code=404\n"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("error_msg=not found\n"), std::string::npos) << rows[0];
  EXPECT_NE(rows[3].find("status_code=500\n"), std::string::npos) << rows[3];
  // SES-a's old file went, SES-b's and SES-n2's new ones are there.
  EXPECT_EQ(body_files(single.cache), 2u);
  EXPECT_EQ(body_files(batched.cache), 2u);
}

TEST_F(PersistenceWriterTest, ASessionWhoseConnectionWasNeverWrittenIsRefusedAndLogged) {
  EXPECT_FALSE(persist(session("SES1", "CON7")));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Failed to persist session SES1: Database error: Failed to save "
                                               "session: FOREIGN KEY constraint failed"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM connections"), "0");
}

TEST_F(PersistenceWriterTest, AnAcceptTimeWriteLandingAfterTheCloseChangesNothing) {
  const core::hooks::ConnectionData open = accepted("CON1", "127.0.0.1:5000");
  core::hooks::ConnectionData closed = open;
  closed.closed_at = 1'700'000'003'000;
  closed.close_reason = core::close_reason::ClientDisconnect{};
  ASSERT_TRUE(persist(closed));
  ASSERT_TRUE(persist(open));
  EXPECT_EQ(connection_column("CON1", "state"), "completed");
  EXPECT_EQ(connection_column("CON1", "closed_at"), "1700000003");
  EXPECT_EQ(connection_column("CON1", "close_reason"), "\"ClientDisconnect\"");
}

// The statistics asked for while the writer stores traffic give what the
// database itself counts of the rows stored: between batches, past more rows
// than are handed over between two calls, with a row another connection
// wrote, after a row deleted and after the table is cleared.
TEST_F(PersistenceWriterTest, StatisticsBesideTheWriterMatchTheDatabasesOwnCount) {
  const auto& repo = hook_.session_storage;
  int next = 0;
  auto traffic = [&](int sessions) {
    auto queue_all = [&](const core::PersistenceHook* hook) -> utils::Awaitable<void> {
      for (int i = 0; i < sessions; ++i, ++next) {
        core::SessionData s = session("S" + std::to_string(next), "CON");
        s.domain = "d" + std::to_string(next % 7) + ".test";
        if (next % 5 != 0) s.client_ip = "10.0.0." + std::to_string(next % 3);
        if (next % 4 != 0) s.process_name = next % 4 == 1 ? "curl" : " ";
        if (next % 3 != 0) s.dns = dns::DnsResult{"d.test", "10.1.1.1", 1, static_cast<dns::DnsSource>(next % 3)};
        if (next % 2 == 0) s.matched_rules.push_back(rules::MatchedRule{"r" + std::to_string(next % 6), "R", {}, "block"});
        const bool queued = co_await core::queue_session(*hook, std::make_shared<const core::SessionData>(std::move(s)));
        EXPECT_TRUE(queued);
      }
      co_await core::flush_writes(*hook);
    };
    utils::block_on(runtime_, queue_all(&hook_));
  };
  // The database's count of a column, as the statistics give it: largest
  // first, then by value.
  auto counted = [&](const std::string& select) {
    std::vector<core::StatItem> out;
    auto lease = pool_->get();
    EXPECT_TRUE(lease) << lease.error();
    auto st = (*lease)->prepare(select + " ORDER BY 2 DESC, 1");
    EXPECT_TRUE(st) << st.error();
    for (;;) {
      auto row = st->step();
      EXPECT_TRUE(row) << row.error();
      if (!row || !*row) break;
      out.push_back(core::StatItem{st->column_text(0), st->column_text(0), st->column_int64(1)});
    }
    return out;
  };
  auto expect_counts = [&](std::string_view when) {
    SCOPED_TRACE(when);
    auto by = [&](std::string_view column, std::string_view counts) {
      return counted("SELECT " + std::string(column) + ", COUNT(*) FROM sessions WHERE " + std::string(counts) +
                     " GROUP BY 1");
    };
    auto domains = repo->get_domain_stats();
    ASSERT_TRUE(domains) << domains.error();
    EXPECT_EQ(*domains, by("domain", "domain IS NOT NULL"));
    auto processes = repo->get_process_stats();
    ASSERT_TRUE(processes) << processes.error();
    EXPECT_EQ(*processes, by("process_name", "process_name IS NOT NULL"));
    auto sources = repo->get_dns_source_stats();
    ASSERT_TRUE(sources) << sources.error();
    EXPECT_EQ(*sources, by("dns_source", "TRIM(dns_source) != ''"));
    // Sessions without a client IP count by their connection's address.
    auto devices = repo->get_device_stats();
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(*devices, counted("SELECT COALESCE(NULLIF(TRIM(s.client_ip), ''), '127.0.0.1'), COUNT(*) FROM sessions s "
                                "GROUP BY 1"));
    auto rules = repo->get_matched_rule_stats();
    ASSERT_TRUE(rules) << rules.error();
    auto by_rule = counted(
        "SELECT json_extract(r.value, '$.rule_id'), COUNT(DISTINCT s.rowid) FROM sessions s, "
        "json_each(s.matched_rules) r GROUP BY 1");
    for (auto& item : by_rule) item.label = "R";
    EXPECT_EQ(*rules, by_rule);
  };

  ASSERT_TRUE(persist(accepted("CON", "127.0.0.1:5000")));
  expect_counts("no sessions");
  traffic(50);
  expect_counts("the first sessions");
  traffic(120);
  expect_counts("more sessions");
  traffic(static_cast<int>(SavedRows::kMaxRows) + 500);
  expect_counts("more than handed over between two calls");
  traffic(10);
  exec("INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
       "request_body_type, response_headers, response_body_type, timing_json, created_at, updated_at, domain, "
       "client_ip, process_name, dns_source) VALUES ('X1', 'CON', 'HTTP/1.1', 'GET', 'http://x/', 200, '{}', 'none', "
       "'{}', 'none', '{}', 1, 1, 'x.test', '10.9.9.9', 'other', 'rule')");
  expect_counts("a row written by another connection");
  ASSERT_TRUE(repo->delete_session("S3"));
  traffic(20);
  expect_counts("a row deleted");
  ASSERT_TRUE(repo->clear_sessions());
  expect_counts("cleared");
  traffic(30);
  expect_counts("sessions after the clear");
  EXPECT_TRUE(lines().empty()) << logs_.joined();
}

}  // namespace
}  // namespace vantrel::storage
