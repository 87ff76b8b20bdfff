#include "storage/session_purge.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/db_pool.hpp"
#include "storage/table_rebuild.hpp"
#include "storage/url_index.hpp"

namespace vantrel::storage::detail {

namespace {

utils::Result<void> run_bound(Connection& conn, const std::string& sql, const PurgeQuery& query) {
  auto st = conn.prepare(sql);
  if (!st) return utils::fail(std::move(st.error()));
  if (auto b = query.bind(*st); !b) return b;
  return st->run();
}

utils::Result<void> rebuild_without(Connection& conn, std::span<const std::int64_t> staying) {
  auto keep = [&](const std::string& kept) -> utils::Result<void> {
    // The rows that stay, found by their row ids: no second pass over the
    // whole table, whose pages are nearly all of the file.
    auto st = conn.prepare("INSERT INTO " + kept + " SELECT * FROM \"sessions\" WHERE \"sessions\".rowid = ?");
    if (!st) return utils::fail(std::move(st.error()));
    for (const std::int64_t rowid : staying) {
      if (auto b = st->bind(1, rowid); !b) return b;
      if (auto r = st->run(); !r) return r;
      st->reset();
    }
    return {};
  };
  if (auto r = rebuild_table(conn, "sessions", keep); !r) return utils::fail(std::move(r.error()));
  // The rows that stay have new row ids: the URL index is made anew too.
  if (url_index::present(conn)) return url_index::rebuild(conn);
  return {};
}

}  // namespace

utils::Result<std::uint64_t> purge_sessions(Connection& conn, const PurgeQuery& query,
                                           utils::FunctionRef<void(std::vector<BodyRefs>&&)> files_found) {
  // One pass over the table tells which rows go, which stay, and the body
  // files of those that go; a side names a file exactly when its type is
  // "file" and its path is set. (Reading it through a mapping of the file
  // would halve the time, and count the whole file in the process's memory.)
  std::uint64_t rows = 0;
  std::vector<BodyRefs> files;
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
      ++rows;
      if (st->is_null(2) && st->is_null(3)) continue;
      files.push_back(BodyRefs{st->column_optional_text(2), st->column_optional_text(3)});
    }
  }
  if (rows == 0) return rows;
  files_found(std::move(files));

  // Rebuilding costs what stays, twice over; deleting, every row that goes.
  if (staying.size() * 2 <= rows) {
    if (auto r = conn.exec("SAVEPOINT purge"); !r) return utils::fail(prefixed_error(query.delete_failure, r.error()));
    if (rebuild_without(conn, staying)) {
      if (auto r = conn.exec("RELEASE purge"); !r) return utils::fail(prefixed_error(query.delete_failure, r.error()));
      return rows;
    }
    // A schema this build does not know how to make again (or rows it would
    // no longer take) still goes row by row.
    (void)conn.exec("ROLLBACK TO purge");
    (void)conn.exec("RELEASE purge");
  }
  if (auto r = run_bound(conn, "DELETE FROM \"sessions\" WHERE " + std::string(query.condition), query); !r) {
    return utils::fail(prefixed_error(query.delete_failure, r.error()));
  }
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace vantrel::storage::detail
