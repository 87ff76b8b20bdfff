#include "storage/migrations.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::storage {
namespace {

std::vector<std::string> column(Connection& conn, const char* sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  while (st->step().value_or(false)) out.push_back(st->column_text(0));
  return out;
}

const std::vector<std::string> kVersions = {
    "202512050349020000",
    "20260204000001addresponsecancelled",
    "20260207000002addbodytruncatedflags",
    "20260209000003addbodysizecolumns",
    "20260227000004addsessionprocessiconpath",
    "20260227000005addsessiondnssource",
    "20260228000006addsessionresponsessl",
    "20261215000007addsessionurlindex",
    "20261219000008addsessionheaderlines",
};

Connection memory_db() {
  auto conn = Connection::open(":memory:");
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = ON"));
  return std::move(*conn);
}

TEST(Migrations, VersionIsTheNameBeforeTheUnderscoreWithoutHyphens) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2025-12-05-034902-0000_init", "202512050349020000"},
      {"2026-02-04-000001-add-response-cancelled", "20260204000001addresponsecancelled"},
      {"a_b_c", "a"},
      {"", ""},
  };
  for (const auto& [name, version] : cases) EXPECT_EQ(migration_version(name), version) << name;
  ASSERT_EQ(embedded_migrations().size(), kVersions.size());
  for (std::size_t i = 0; i < kVersions.size(); ++i) {
    EXPECT_EQ(migration_version(embedded_migrations()[i].name), kVersions[i]);
  }
}

TEST(Migrations, FreshDatabaseGetsTheWholeSchema) {
  auto conn = memory_db();
  ASSERT_TRUE(run_migrations(conn));
  EXPECT_EQ(column(conn, "SELECT version FROM schema_migrations ORDER BY rowid"), kVersions);
  EXPECT_EQ(column(conn,
                   "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                   "AND name NOT LIKE 'session_urls_%' ORDER BY name"),
            (std::vector<std::string>{"connections", "forward_rules", "rules", "schema_migrations",
                                      "session_url_pending", "session_urls", "sessions"}));
  EXPECT_EQ(column(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{
                "idx_connections_created_at", "idx_connections_protocol", "idx_connections_state",
                "idx_forward_rules_enabled_order", "idx_rules_enabled", "idx_rules_priority",
                "idx_sessions_client_ip", "idx_sessions_colors", "idx_sessions_connection_id",
                "idx_sessions_created_at", "idx_sessions_domain", "idx_sessions_error", "idx_sessions_is_important",
                "idx_sessions_is_pinned", "idx_sessions_method", "idx_sessions_note", "idx_sessions_process_name",
                "idx_sessions_state", "idx_sessions_status_code"}));
  const auto cols = column(conn, "SELECT name FROM pragma_table_info('sessions') ORDER BY cid");
  ASSERT_EQ(cols.size(), 55u);
  EXPECT_EQ(cols.front(), "id");
  EXPECT_EQ(cols[43], "colors");
  EXPECT_EQ(std::vector<std::string>(cols.begin() + 44, cols.end()),
            (std::vector<std::string>{"response_cancelled", "request_body_truncated", "response_body_truncated",
                                      "request_body_size", "response_body_size", "process_icon_path", "dns_source",
                                      "response_ssl_reason", "response_ssl_client_scope", "request_header_lines",
                                      "response_header_lines"}));
  EXPECT_EQ(column(conn, "SELECT count(*) FROM pragma_table_info('connections')"), std::vector<std::string>{"10"});
  EXPECT_EQ(column(conn, "SELECT count(*) FROM pragma_table_info('forward_rules')"), std::vector<std::string>{"15"});
  EXPECT_EQ(column(conn, "SELECT count(*) FROM pragma_table_info('rules')"), std::vector<std::string>{"12"});
}

TEST(Migrations, RerunIsANoOp) {
  auto conn = memory_db();
  ASSERT_TRUE(run_migrations(conn));
  const auto before = column(conn, "SELECT version || run_on FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(run_migrations(conn));
  EXPECT_EQ(column(conn, "SELECT version || run_on FROM schema_migrations ORDER BY version"), before);
}

TEST(Migrations, AppliesOnlyThePendingOnesAndIgnoresUnknownVersions) {
  auto conn = memory_db();
  ASSERT_TRUE(run_migrations(conn, embedded_migrations().first(1)));
  ASSERT_TRUE(conn.exec("INSERT INTO schema_migrations (version) VALUES ('99990101000000future')"));
  ASSERT_TRUE(run_migrations(conn));
  auto expected = kVersions;
  expected.push_back("99990101000000future");
  EXPECT_EQ(column(conn, "SELECT version FROM schema_migrations ORDER BY version"), expected);
  EXPECT_EQ(column(conn, "SELECT count(*) FROM pragma_table_info('sessions')"), std::vector<std::string>{"55"});
}

TEST(Migrations, FailingMigrationRollsBackAndStopsTheRest) {
  auto conn = memory_db();
  ASSERT_TRUE(run_migrations(conn, embedded_migrations().first(1)));
  // Migration 3's second column already exists: it must fail as a whole.
  ASSERT_TRUE(conn.exec("ALTER TABLE sessions ADD COLUMN response_body_truncated BOOLEAN NOT NULL DEFAULT 0"));
  auto r = run_migrations(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "duplicate column name: response_body_truncated");
  EXPECT_EQ(column(conn, "SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{kVersions[0], kVersions[1]}));
  EXPECT_EQ(column(conn, "SELECT name FROM pragma_table_info('sessions') WHERE cid >= 43 ORDER BY cid"),
            (std::vector<std::string>{"colors", "response_body_truncated", "response_cancelled"}));
  EXPECT_EQ(column(conn, "SELECT count(*) FROM pragma_table_info('sessions') WHERE name = 'request_body_truncated'"),
            std::vector<std::string>{"0"});
}

TEST(Migrations, ForeignKeysHoldBetweenSessionsAndConnections) {
  auto conn = memory_db();
  ASSERT_TRUE(run_migrations(conn));
  constexpr const char* kSession =
      "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
      "request_body_type, response_headers, response_body_type, timing_json, created_at, updated_at) "
      "VALUES ('s1', 'c1', 'http', 'GET', 'http://a/', 200, '{}', 'empty', '{}', 'empty', '{}', 1, 1)";
  auto orphan = conn.exec(kSession);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
  ASSERT_TRUE(conn.exec("INSERT INTO connections (id, client_addr, protocol, state, created_at) "
                        "VALUES ('c1', '127.0.0.1:1', 'http', 'open', 1)"));
  ASSERT_TRUE(conn.exec(kSession));
  auto del = conn.exec("DELETE FROM connections WHERE id = 'c1'");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace vantrel::storage
