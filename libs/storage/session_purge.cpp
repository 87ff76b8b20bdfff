#include "storage/session_purge.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/db_pool.hpp"
#include "storage/url_index.hpp"

namespace vantrel::storage::detail {

namespace {

// Where the rows that stay wait while the table is made anew; only ever
// inside one transaction, so a failure or a crash leaves nothing of it.
constexpr std::string_view kKeptTable = "\"sessions_kept\"";

utils::Result<void> run_bound(Connection& conn, const std::string& sql, const PurgeQuery& query) {
  auto st = conn.prepare(sql);
  if (!st) return utils::fail(std::move(st.error()));
  if (auto b = query.bind(*st); !b) return b;
  return st->run();
}

// The table's own statements as the schema holds them (the table, then its
// indexes, then its triggers); the primary key's index comes with the table.
struct TableSchema {
  std::string table;
  std::vector<std::string> after;
};

utils::Result<TableSchema> sessions_schema(Connection& conn) {
  auto st = conn.prepare(
      "SELECT \"type\", \"sql\" FROM \"sqlite_master\" WHERE \"tbl_name\" = 'sessions' AND \"sql\" IS NOT NULL "
      "ORDER BY CASE \"type\" WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END, rowid");
  if (!st) return utils::fail(std::move(st.error()));
  TableSchema schema;
  for (;;) {
    auto row = st->step();
    if (!row) return utils::fail(std::move(row.error()));
    if (!*row) break;
    if (st->column_text(0) == "table") {
      schema.table = st->column_text(1);
    } else {
      schema.after.push_back(st->column_text(1));
    }
  }
  if (schema.table.empty()) return utils::fail(utils::ProxyError::database_error("no such table: sessions"));
  return schema;
}

// The secure-delete setting of the connection, put back when this goes.
class FreedPagesKept {
 public:
  explicit FreedPagesKept(Connection& conn) : conn_(conn) {
    if (auto st = conn_.prepare("PRAGMA secure_delete"); st && st->step().value_or(false)) {
      previous_ = st->column_int64(0);
    }
    (void)conn_.exec("PRAGMA secure_delete = FAST");
  }
  ~FreedPagesKept() { (void)conn_.exec("PRAGMA secure_delete = " + std::to_string(previous_)); }
  FreedPagesKept(const FreedPagesKept&) = delete;
  FreedPagesKept& operator=(const FreedPagesKept&) = delete;

 private:
  Connection& conn_;
  std::int64_t previous_ = 0;
};

utils::Result<void> rebuild_without(Connection& conn, std::span<const std::int64_t> staying) {
  auto schema = sessions_schema(conn);
  if (!schema) return utils::fail(std::move(schema.error()));
  const FreedPagesKept pages(conn);
  const std::string kept(kKeptTable);
  if (auto r = conn.exec("CREATE TABLE " + kept + " AS SELECT * FROM \"sessions\" WHERE 0"); !r) return r;
  {
    // The rows that stay, found by their row ids: no second pass over the
    // whole table, whose pages are nearly all of the file.
    auto st = conn.prepare("INSERT INTO " + kept + " SELECT * FROM \"sessions\" WHERE \"sessions\".rowid = ?");
    if (!st) return utils::fail(std::move(st.error()));
    for (const std::int64_t rowid : staying) {
      if (auto b = st->bind(1, rowid); !b) return b;
      if (auto r = st->run(); !r) return r;
      st->reset();
    }
  }
  if (auto r = conn.exec("DROP TABLE \"sessions\""); !r) return r;
  if (auto r = conn.exec(schema->table); !r) return r;
  if (auto r = conn.exec("INSERT INTO \"sessions\" SELECT * FROM " + kept); !r) return r;
  if (auto r = conn.exec("DROP TABLE " + kept); !r) return r;
  for (const std::string& sql : schema->after) {
    if (auto r = conn.exec(sql); !r) return r;
  }
  // The rows that stay have new row ids: the URL index is made anew too.
  if (url_index::present(conn)) return url_index::rebuild(conn);
  return {};
}

}  // namespace

utils::Result<Purged> purge_sessions(Connection& conn, const PurgeQuery& query) {
  // One pass over the table tells which rows go, which stay, and the body
  // files of those that go; a side names a file exactly when its type is
  // "file" and its path is set. (Reading it through a mapping of the file
  // would halve the time, and count the whole file in the process's memory.)
  Purged purged;
  std::vector<std::int64_t> staying;
  {
    auto st = conn.prepare(
        "SELECT \"sessions\".rowid, (" + std::string(query.condition) +
        "), CASE WHEN \"sessions\".\"request_body_type\" = 'file' THEN \"sessions\".\"request_body_path\" END, "
        "CASE WHEN \"sessions\".\"response_body_type\" = 'file' THEN \"sessions\".\"response_body_path\" END "
        "FROM \"sessions\"");
    if (!st) return utils::fail(prefixed_error(query.load_failure, st.error()));
    if (auto b = query.bind(*st); !b) return utils::fail(prefixed_error(query.load_failure, b.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return utils::fail(prefixed_error(query.load_failure, row.error()));
      if (!*row) break;
      if (st->column_int64(1) == 0) {
        staying.push_back(st->column_int64(0));
        continue;
      }
      ++purged.rows;
      if (st->is_null(2) && st->is_null(3)) continue;
      purged.files.push_back(BodyRefs{st->column_optional_text(2), st->column_optional_text(3)});
    }
  }
  if (purged.rows == 0) return purged;

  // Rebuilding costs what stays, twice over; deleting, every row that goes.
  if (staying.size() * 2 <= purged.rows) {
    if (auto r = conn.exec("SAVEPOINT purge"); !r) return utils::fail(prefixed_error(query.delete_failure, r.error()));
    if (rebuild_without(conn, staying)) {
      if (auto r = conn.exec("RELEASE purge"); !r) return utils::fail(prefixed_error(query.delete_failure, r.error()));
      return purged;
    }
    // A schema this build does not know how to make again (or rows it would
    // no longer take) still goes row by row.
    (void)conn.exec("ROLLBACK TO purge");
    (void)conn.exec("RELEASE purge");
  }
  if (auto r = run_bound(conn, "DELETE FROM \"sessions\" WHERE " + std::string(query.condition), query); !r) {
    return utils::fail(prefixed_error(query.delete_failure, r.error()));
  }
  purged.rows = static_cast<std::uint64_t>(conn.changes());
  return purged;
}

}  // namespace vantrel::storage::detail
