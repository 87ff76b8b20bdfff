#include "storage/session_purge.hpp"

#include <string>
#include <utility>

#include "storage/db_pool.hpp"
#include "storage/url_index.hpp"

namespace vantrel::storage::detail {

namespace {

// Where the rows that stay wait while the table is made anew; only ever
// inside one transaction, so a failure or a crash leaves nothing of it.
constexpr std::string_view kKeptTable = "\"sessions_kept\"";

utils::Result<std::int64_t> count_rows(Connection& conn) {
  auto st = conn.prepare("SELECT COUNT(*) FROM \"sessions\"");
  if (!st) return utils::fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return utils::fail(std::move(row.error()));
  return *row ? st->column_int64(0) : 0;
}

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

utils::Result<void> rebuild_without(Connection& conn, const PurgeQuery& query) {
  auto schema = sessions_schema(conn);
  if (!schema) return utils::fail(std::move(schema.error()));
  const FreedPagesKept pages(conn);
  const std::string kept(kKeptTable);
  if (auto r = conn.exec("CREATE TABLE " + kept + " AS SELECT * FROM \"sessions\" WHERE 0"); !r) return r;
  if (auto r = run_bound(conn, "INSERT INTO " + kept + " SELECT * FROM \"sessions\" WHERE NOT (" +
                                   std::string(query.condition) + ")",
                         query);
      !r) {
    return r;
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
  Purged purged;
  {
    auto st = conn.prepare(
        "SELECT \"sessions\".\"request_body_type\", \"sessions\".\"request_body_path\", "
        "\"sessions\".\"response_body_type\", \"sessions\".\"response_body_path\" FROM \"sessions\" WHERE " +
        std::string(query.condition));
    if (!st) return utils::fail(prefixed_error(query.load_failure, st.error()));
    if (auto b = query.bind(*st); !b) return utils::fail(prefixed_error(query.load_failure, b.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return utils::fail(prefixed_error(query.load_failure, row.error()));
      if (!*row) break;
      ++purged.rows;
      BodyRefs refs{file_ref(st->column_text(0), st->column_optional_text(1)),
                    file_ref(st->column_text(2), st->column_optional_text(3))};
      if (refs.request || refs.response) purged.files.push_back(std::move(refs));
    }
  }
  if (purged.rows == 0) return purged;
  auto total = count_rows(conn);
  if (!total) return utils::fail(prefixed_error(query.load_failure, total.error()));
  const auto staying = static_cast<std::uint64_t>(*total) - purged.rows;

  // Rebuilding costs what stays, twice over; deleting, every row that goes.
  if (staying * 2 <= purged.rows) {
    if (auto r = conn.exec("SAVEPOINT purge"); !r) return utils::fail(prefixed_error(query.delete_failure, r.error()));
    if (rebuild_without(conn, query)) {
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
