#include "storage/table_rebuild.hpp"

#include <optional>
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

}  // namespace

PragmaSet::PragmaSet(Connection& conn, std::string_view name, std::string_view value) : conn_(conn), name_(name) {
  if (auto st = conn_.prepare("PRAGMA " + name_); st && st->step().value_or(false)) previous_ = st->column_text(0);
  (void)conn_.exec("PRAGMA " + name_ + " = " + std::string(value));
}

PragmaSet::~PragmaSet() {
  if (previous_) (void)conn_.exec("PRAGMA " + name_ + " = " + *previous_);
}

utils::Result<std::uint64_t> rebuild_table(Connection& conn, std::string_view table,
                                           utils::FunctionRef<utils::Result<void>(const std::string& kept)> keep) {
  auto schema = table_schema(conn, table);
  if (!schema) return utils::fail(std::move(schema.error()));
  // The freed pages are not overwritten: the caller gives the free space back.
  const PragmaSet pages(conn, "secure_delete", "FAST");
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
