#include "storage/migrations.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace vantrel::storage {

namespace {

constexpr std::string_view kInitUp = R"sql(
CREATE TABLE sessions (
    id TEXT NOT NULL PRIMARY KEY,
    connection_id TEXT NOT NULL,
    protocol TEXT NOT NULL,
    method TEXT NOT NULL,
    url TEXT NOT NULL,
    status_code INTEGER NOT NULL,
    status_message TEXT,
    request_body TEXT,
    request_headers TEXT NOT NULL,
    request_body_path TEXT, -- 请求体路径(如果请求大小超过64kb，则是文件路径,否则为空)
    request_body_type TEXT NOT NULL,
    response_body TEXT,
    response_headers TEXT NOT NULL,
    response_body_type TEXT NOT NULL,
    response_body_path TEXT, -- 响应体路径(如果响应大小超过64kb，则是文件路径,否则为空)
    response_set_cookies TEXT,
    client_ip TEXT,
    client_port TEXT,
    downstream_proxy_ip TEXT,
    downstream_proxy_port TEXT,
    process_id TEXT,
    process_name TEXT,
    user_agent TEXT,
    domain TEXT,
    server_ip TEXT,
    server_port TEXT,
    proxy_protocol TEXT DEFAULT 'http',
    is_bypass BOOLEAN NOT NULL DEFAULT 0,
    matched_rules TEXT NOT NULL DEFAULT '[]',
    timing_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    state TEXT NOT NULL DEFAULT 'completed',
    error BOOLEAN NOT NULL DEFAULT 0,
    error_msg TEXT,
    completed_at INTEGER,
    tls_info TEXT,
    parent_session_id TEXT,
    stream_id INTEGER,
    resource_type TEXT,
    is_pinned BOOLEAN NOT NULL DEFAULT 0,
    is_important BOOLEAN NOT NULL DEFAULT 0,
    note TEXT,
    colors TEXT,
    FOREIGN KEY (connection_id) REFERENCES connections(id)
);
CREATE INDEX idx_sessions_connection_id ON sessions(connection_id);
CREATE INDEX idx_sessions_domain ON sessions(domain);
CREATE INDEX idx_sessions_client_ip ON sessions(client_ip);
CREATE INDEX idx_sessions_process_name ON sessions(process_name);
CREATE INDEX idx_sessions_created_at ON sessions(created_at);
CREATE INDEX idx_sessions_status_code ON sessions(status_code);
CREATE INDEX idx_sessions_method ON sessions(method);
CREATE INDEX idx_sessions_state ON sessions(state);
CREATE INDEX idx_sessions_error ON sessions(error);
CREATE INDEX idx_sessions_is_pinned ON sessions(is_pinned);
CREATE INDEX idx_sessions_is_important ON sessions(is_important);
CREATE INDEX idx_sessions_note ON sessions(note);
CREATE INDEX idx_sessions_colors ON sessions(colors);

CREATE TABLE rules (
    id TEXT NOT NULL PRIMARY KEY,
    priority INTEGER NOT NULL,
    enabled BOOLEAN NOT NULL DEFAULT 1,
    protocol TEXT,
    domain TEXT,
    path TEXT,
    method TEXT,
    path_regex TEXT,
    action_type TEXT NOT NULL,
    action_data TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_rules_priority ON rules(priority);
CREATE INDEX idx_rules_enabled ON rules(enabled);

CREATE TABLE connections (
    id TEXT NOT NULL PRIMARY KEY,
    client_addr TEXT NOT NULL,
    server_addr TEXT,
    protocol TEXT NOT NULL,
    state TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    closed_at INTEGER,
    client_process_info TEXT NOT NULL DEFAULT '{}',
    close_reason TEXT,
    close_reason_message TEXT
);
CREATE INDEX idx_connections_state ON connections(state);
CREATE INDEX idx_connections_created_at ON connections(created_at);
CREATE INDEX idx_connections_protocol ON connections(protocol);

CREATE TABLE forward_rules (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    scheme TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER,
    path_pattern TEXT NOT NULL,
    match_mode TEXT NOT NULL,
    target TEXT NOT NULL,
    target_type TEXT NOT NULL,
    target_content TEXT,
    enabled BOOLEAN NOT NULL DEFAULT 1,
    description TEXT,
    "order" INTEGER NOT NULL DEFAULT 0,
    response_headers TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_forward_rules_enabled_order ON forward_rules(enabled, "order");
)sql";

constexpr std::string_view kInitDown = R"sql(
DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS rules;
DROP TABLE IF EXISTS connections;
DROP TABLE IF EXISTS forward_rules;
)sql";

// The session list filters on a substring of the URL. A trigram index finds
// those rows without reading the whole table; the capture only notes which
// rows changed (a cheap insert into a small table) and the writer brings the
// index up to date between its batches (url_index.cpp).
constexpr std::string_view kUrlIndexUp = R"sql(
CREATE VIRTUAL TABLE session_urls USING fts5(url, created_at UNINDEXED, tokenize = 'trigram', detail = 'none');
CREATE TABLE session_url_pending (session_rowid INTEGER NOT NULL PRIMARY KEY);
INSERT INTO session_url_pending (session_rowid) SELECT rowid FROM sessions;
CREATE TRIGGER session_urls_after_insert AFTER INSERT ON sessions BEGIN
    INSERT OR IGNORE INTO session_url_pending (session_rowid) VALUES (new.rowid);
END;
CREATE TRIGGER session_urls_after_delete AFTER DELETE ON sessions BEGIN
    INSERT OR IGNORE INTO session_url_pending (session_rowid) VALUES (old.rowid);
END;
CREATE TRIGGER session_urls_after_update AFTER UPDATE OF url, created_at ON sessions BEGIN
    INSERT OR IGNORE INTO session_url_pending (session_rowid) VALUES (old.rowid), (new.rowid);
END;
)sql";

constexpr std::string_view kUrlIndexDown = R"sql(
DROP TRIGGER IF EXISTS session_urls_after_update;
DROP TRIGGER IF EXISTS session_urls_after_delete;
DROP TRIGGER IF EXISTS session_urls_after_insert;
DROP TABLE IF EXISTS session_url_pending;
DROP TABLE IF EXISTS session_urls;
)sql";

constexpr Migration kMigrations[] = {
    {"2025-12-05-034902-0000_init", kInitUp, kInitDown, true},
    {"2026-02-04-000001-add-response-cancelled",
     "ALTER TABLE sessions ADD COLUMN response_cancelled BOOLEAN NOT NULL DEFAULT 0;",
     "ALTER TABLE sessions DROP COLUMN response_cancelled;", true},
    {"2026-02-07-000002-add-body-truncated-flags",
     "ALTER TABLE sessions ADD COLUMN request_body_truncated BOOLEAN NOT NULL DEFAULT 0;\n"
     "ALTER TABLE sessions ADD COLUMN response_body_truncated BOOLEAN NOT NULL DEFAULT 0;",
     "ALTER TABLE sessions DROP COLUMN request_body_truncated;\n"
     "ALTER TABLE sessions DROP COLUMN response_body_truncated;",
     true},
    {"2026-02-09-000003-add-body-size-columns",
     "ALTER TABLE sessions ADD COLUMN request_body_size BIGINT;\n"
     "ALTER TABLE sessions ADD COLUMN response_body_size BIGINT;",
     "ALTER TABLE sessions DROP COLUMN request_body_size;\n"
     "ALTER TABLE sessions DROP COLUMN response_body_size;",
     true},
    {"2026-02-27-000004-add-session-process-icon-path", "ALTER TABLE sessions ADD COLUMN process_icon_path TEXT;",
     "ALTER TABLE sessions DROP COLUMN process_icon_path;", true},
    {"2026-02-27-000005-add-session-dns-source", "ALTER TABLE sessions ADD COLUMN dns_source TEXT;",
     "ALTER TABLE sessions DROP COLUMN dns_source;", true},
    {"2026-02-28-000006-add-session-response-ssl",
     "ALTER TABLE sessions ADD COLUMN response_ssl_reason TEXT;\n"
     "ALTER TABLE sessions ADD COLUMN response_ssl_client_scope TEXT;",
     "ALTER TABLE sessions DROP COLUMN response_ssl_client_scope;\n"
     "ALTER TABLE sessions DROP COLUMN response_ssl_reason;",
     true},
    {"2026-12-15-000007-add-session-url-index", kUrlIndexUp, kUrlIndexDown, true},
    // The header fields as they arrived, beside the joined maps older builds
    // read: set only for a map that folded repeated fields.
    {"2026-12-19-000008-add-session-header-lines",
     "ALTER TABLE sessions ADD COLUMN request_header_lines TEXT;\n"
     "ALTER TABLE sessions ADD COLUMN response_header_lines TEXT;",
     "ALTER TABLE sessions DROP COLUMN request_header_lines;\n"
     "ALTER TABLE sessions DROP COLUMN response_header_lines;",
     true},
};

utils::Result<void> apply(Connection& conn, const Migration& m, const std::string& version) {
  auto body = [&]() -> utils::Result<void> {
    if (auto r = conn.exec(m.up); !r) return r;
    auto insert = conn.prepare("INSERT INTO schema_migrations (version) VALUES (?)");
    if (!insert) return utils::fail(std::move(insert.error()));
    if (auto r = insert->bind(1, std::string_view(version)); !r) return r;
    return insert->run();
  };
  if (!m.run_in_transaction) return body();
  auto tx = Transaction::begin(conn);
  if (!tx) return utils::fail(std::move(tx.error()));
  if (auto r = body(); !r) {
    (void)tx->rollback();
    return r;
  }
  return tx->commit();
}

}  // namespace

std::span<const Migration> embedded_migrations() { return kMigrations; }

std::string migration_version(std::string_view name) {
  const auto underscore = name.find('_');
  if (underscore != std::string_view::npos) name = name.substr(0, underscore);
  std::string version;
  version.reserve(name.size());
  for (char c : name) {
    if (c != '-') version.push_back(c);
  }
  return version;
}

utils::Result<void> run_migrations(Connection& conn) { return run_migrations(conn, embedded_migrations()); }

utils::Result<void> run_migrations(Connection& conn, std::span<const Migration> migrations) {
  if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (\n"
                         "    version VARCHAR(50) PRIMARY KEY NOT NULL,\n"
                         "    run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
                         ")");
      !r) {
    return r;
  }
  std::set<std::string, std::less<>> applied;
  {
    auto select = conn.prepare("SELECT version FROM schema_migrations ORDER BY version DESC");
    if (!select) return utils::fail(std::move(select.error()));
    for (;;) {
      auto row = select->step();
      if (!row) return utils::fail(std::move(row.error()));
      if (!*row) break;
      applied.insert(select->column_text(0));
    }
  }
  std::vector<std::pair<std::string, const Migration*>> pending;
  for (const auto& m : migrations) {
    auto version = migration_version(m.name);
    if (!applied.contains(version)) pending.emplace_back(std::move(version), &m);
  }
  // std::string compares bytes as unsigned char, as the ordering requires.
  std::ranges::sort(pending, {}, &std::pair<std::string, const Migration*>::first);
  for (const auto& [version, m] : pending) {
    if (auto r = apply(conn, *m, version); !r) return r;
  }
  return {};
}

}  // namespace vantrel::storage
