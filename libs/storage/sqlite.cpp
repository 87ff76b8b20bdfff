#include "storage/sqlite.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

namespace vantrel::storage {

namespace {

utils::ProxyError db_error(sqlite3* db, int rc) {
  if (db != nullptr) return utils::ProxyError::database_error(sqlite3_errmsg(db));
  return utils::ProxyError::database_error(sqlite3_errstr(rc));
}

}  // namespace

// Prepared statements by their text. Few distinct texts run on one
// connection; past the cap the cache starts again rather than grow.
struct Connection::Cache {
  struct Entry {
    Statement statement;
    bool in_use = false;
  };
  static constexpr std::size_t kCap = 64;
  // Looked up by the caller's text without copying it. A save's text runs
  // to kilobytes and is looked up for every row: its length and a few words
  // spread over it tell the few texts of a connection apart, and the key's
  // comparison settles the rest.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      if (s.size() < 64) return std::hash<std::string_view>{}(s);
      constexpr std::size_t kWords = 8;
      std::uint64_t h = s.size();
      for (std::size_t i = 0; i < kWords; ++i) {
        std::uint64_t word = 0;
        std::memcpy(&word, s.data() + (s.size() - sizeof word) * i / (kWords - 1), sizeof word);
        h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
      }
      return static_cast<std::size_t>(h);
    }
  };
  std::unordered_map<std::string, std::unique_ptr<Entry>, Hash, std::equal_to<>> entries;
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Connection::~Connection() { close(); }

void Connection::close() {
  // Statements go before their connection.
  if (cache_) cache_->entries.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

utils::Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<Cache>();
  auto& entries = cache_->entries;
  if (auto it = entries.find(sql); it != entries.end()) {
    if (it->second->in_use) {
      auto fresh = prepare(sql);
      if (!fresh) return utils::fail(std::move(fresh.error()));
      return CachedStatement(std::move(*fresh));
    }
    it->second->in_use = true;
    return CachedStatement(&it->second->statement, &it->second->in_use);
  }
  auto fresh = prepare(sql);
  if (!fresh) return utils::fail(std::move(fresh.error()));
  if (entries.size() >= Cache::kCap) {
    // Entries in use stay: their handles still point at them.
    std::erase_if(entries, [](const auto& kv) { return !kv.second->in_use; });
    if (entries.size() >= Cache::kCap) return CachedStatement(std::move(*fresh));
  }
  auto entry = std::make_unique<Cache::Entry>(Cache::Entry{std::move(*fresh), true});
  auto* e = entry.get();
  entries.emplace(std::string(sql), std::move(entry));
  return CachedStatement(&e->statement, &e->in_use);
}

CachedStatement::CachedStatement(Statement owned)
    : owned_(std::make_unique<Statement>(std::move(owned))), statement_(owned_.get()) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owned_(std::move(other.owned_)),
      statement_(std::exchange(other.statement_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {}

CachedStatement::~CachedStatement() {
  if (statement_ == nullptr) return;
  statement_->reset();
  if (in_use_ != nullptr) *in_use_ = false;
}

namespace {

// Once, before the first connection: SQLite's allocation counters take one
// process-wide mutex on every allocation of every connection, and nothing
// here reads them.
void configure_sqlite_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

utils::Result<Connection> Connection::open(const std::string& path) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                                 nullptr);
  // SQLite hands back a handle even on failure, to carry the message.
  Connection conn(db);
  if (rc != SQLITE_OK) return utils::fail(db_error(db, rc));
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

utils::ProxyError Connection::error() const { return db_error(db_, SQLITE_MISUSE); }

bool Connection::autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

std::string Connection::last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "not open"; }

utils::Result<void> Connection::exec(std::string_view sql) {
  if (db_ == nullptr) return utils::fail(utils::ProxyError::database_error("not open"));
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string msg = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return utils::fail(utils::ProxyError::database_error(std::move(msg)));
  }
  return {};
}

utils::Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return utils::fail(utils::ProxyError::database_error("not open"));
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return utils::fail(utils::ProxyError::database_error("statement too long"));
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return utils::fail(error());
  }
  return Statement(stmt, db_);
}

void Connection::set_busy_timeout(int milliseconds) {
  if (db_ != nullptr) sqlite3_busy_timeout(db_, milliseconds);
}

std::int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

std::int64_t Connection::last_insert_rowid() const { return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0; }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

utils::Result<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return utils::fail(db_error(db_, rc));
}

utils::Result<void> Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

utils::Result<void> Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }

utils::Result<void> Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  static constexpr char kEmpty[] = "";
  const char* data = text.empty() ? kEmpty : text.data();
  return check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

utils::Result<void> Statement::bind_borrowed(int index, std::string_view text) {
  static constexpr char kEmpty[] = "";
  const char* data = text.empty() ? kEmpty : text.data();
  return check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

utils::Result<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  static constexpr std::byte kEmpty[1] = {};
  const void* data = bytes.empty() ? kEmpty : bytes.data();
  return check(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

utils::Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

utils::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return utils::fail(db_error(db_, rc));
}

utils::Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return utils::fail(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

utils::Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto r = conn.exec("BEGIN"); !r) return utils::fail(std::move(r.error()));
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)conn_->exec("ROLLBACK");
}

utils::Result<void> Transaction::commit() {
  if (conn_ == nullptr) return utils::fail(utils::ProxyError::database_error("transaction already ended"));
  auto r = conn_->exec("COMMIT");
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (r) conn_ = nullptr;
  return r;
}

utils::Result<void> Transaction::rollback() {
  if (conn_ == nullptr) return utils::fail(utils::ProxyError::database_error("transaction already ended"));
  Connection* conn = std::exchange(conn_, nullptr);
  return conn->exec("ROLLBACK");
}

}  // namespace vantrel::storage
