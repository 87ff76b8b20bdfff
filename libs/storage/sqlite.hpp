// A thin RAII layer over the SQLite C API. Nothing throws: every fallible call
// returns a Result whose DatabaseError carries SQLite's own message unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::storage {

class Statement;
class CachedStatement;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` read-write, creating it when missing; URI names are accepted.
  static utils::Result<Connection> open(const std::string& path);

  // Runs a batch of statements separated by semicolons.
  utils::Result<void> exec(std::string_view sql);
  utils::Result<Statement> prepare(std::string_view sql);
  // The same, kept by the connection for the next call with the same text
  // (statements on hot paths: a save, a list page). A text already in use
  // further up the stack gets a fresh statement of its own.
  utils::Result<CachedStatement> prepare_cached(std::string_view sql);

  // How long a statement retries while another connection holds the lock.
  void set_busy_timeout(int milliseconds);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The rowid of the last row inserted (outside a trigger).
  std::int64_t last_insert_rowid() const;
  std::string last_error() const;
  // No transaction is open (none was begun, or SQLite rolled it back after an error).
  bool autocommit() const;
  bool is_open() const noexcept { return db_ != nullptr; }
  sqlite3* raw() const noexcept { return db_; }

 private:
  struct Cache;
  explicit Connection(sqlite3* db);
  utils::ProxyError error() const;
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in SQLite. Integers always bind as 64 bits.
  utils::Result<void> bind(int index, std::int64_t value);
  utils::Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  utils::Result<void> bind(int index, double value);
  utils::Result<void> bind(int index, std::string_view text);
  utils::Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  // Binds the text without a copy: it must stay where it is until the
  // statement is reset (a cached statement is reset when it is given back).
  utils::Result<void> bind_borrowed(int index, std::string_view text);
  utils::Result<void> bind_blob(int index, std::span<const std::byte> bytes);
  utils::Result<void> bind_null(int index);
  template <class T>
  utils::Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  // true while a row is available, false once the statement is done.
  utils::Result<bool> step();
  // Steps to the end, for statements that return no rows.
  utils::Result<void> run();
  // Makes the statement ready to run again; bindings are cleared.
  void reset();

  // Columns are numbered from 0.
  int column_count() const;
  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // The text of a column; empty for NULL.
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  utils::Result<void> check(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A statement borrowed from its connection's cache; reset (bindings cleared)
// and given back when the handle goes.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();
  Statement& operator*() const noexcept { return *statement_; }
  Statement* operator->() const noexcept { return statement_; }

 private:
  friend class Connection;
  CachedStatement(Statement* borrowed, bool* in_use) : statement_(borrowed), in_use_(in_use) {}
  explicit CachedStatement(Statement owned);
  std::unique_ptr<Statement> owned_;
  Statement* statement_ = nullptr;
  bool* in_use_ = nullptr;
};

// BEGIN at construction; ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static utils::Result<Transaction> begin(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  utils::Result<void> commit();
  utils::Result<void> rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace vantrel::storage
