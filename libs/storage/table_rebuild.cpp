#include "storage/table_rebuild.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vantrel::storage::detail {

namespace {

// The table's own statements as the schema holds them (the table, then its
// indexes, then its triggers); the primary key's index comes with the table.
struct TableSchema {
  std::string table;
  std::vector<std::string> after;
};

utils::Result<TableSchema> table_schema(Connection& conn, std::string_view table) {
  auto st = conn.prepare(
      "SELECT \"type\", \"sql\" FROM \"sqlite_master\" WHERE \"tbl_name\" = ? AND \"sql\" IS NOT NULL "
      "ORDER BY CASE \"type\" WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END, rowid");
  if (!st) return utils::fail(std::move(st.error()));
  if (auto b = st->bind(1, table); !b) return utils::fail(std::move(b.error()));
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
  if (schema.table.empty()) {
    return utils::fail(utils::ProxyError::database_error("no such table: " + std::string(table)));
  }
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

}  // namespace

utils::Result<std::uint64_t> rebuild_table(Connection& conn, std::string_view table,
                                           utils::FunctionRef<utils::Result<void>(const std::string& kept)> keep) {
  auto schema = table_schema(conn, table);
  if (!schema) return utils::fail(std::move(schema.error()));
  const FreedPagesKept pages(conn);
  // Where the rows that stay wait; only ever inside the caller's transaction,
  // so a failure or a crash leaves nothing of it.
  const std::string kept = "\"" + std::string(table) + "_kept\"";
  const std::string quoted = "\"" + std::string(table) + "\"";
  if (auto r = conn.exec("CREATE TABLE " + kept + " AS SELECT * FROM " + quoted + " WHERE 0"); !r) {
    return utils::fail(std::move(r.error()));
  }
  if (auto r = keep(kept); !r) return utils::fail(std::move(r.error()));
  if (auto r = conn.exec("DROP TABLE " + quoted); !r) return utils::fail(std::move(r.error()));
  if (auto r = conn.exec(schema->table); !r) return utils::fail(std::move(r.error()));
  if (auto r = conn.exec("INSERT INTO " + quoted + " SELECT * FROM " + kept + " ORDER BY rowid"); !r) {
    return utils::fail(std::move(r.error()));
  }
  const auto rows = static_cast<std::uint64_t>(conn.changes());
  if (auto r = conn.exec("DROP TABLE " + kept); !r) return utils::fail(std::move(r.error()));
  for (const std::string& sql : schema->after) {
    if (auto r = conn.exec(sql); !r) return utils::fail(std::move(r.error()));
  }
  return rows;
}

}  // namespace vantrel::storage::detail
