#include "storage/session_purge.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <thread>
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

// What one pass over (a part of) the table tells.
struct Scan {
  std::uint64_t rows = 0;
  std::vector<BodyRefs> files;
  std::vector<std::int64_t> staying;
};

// The rows of row ids `from` to `to`: those that go, with the body files they
// name (a side names a file exactly when its type is "file" and its path is
// set), and those that stay, in row id order.
utils::Result<void> scan_part(Connection& conn, const PurgeQuery& query, std::int64_t from, std::int64_t to,
                              Scan& scan) {
  auto st = conn.prepare(
      "SELECT \"sessions\".rowid, (" + std::string(query.condition) +
      "), CASE WHEN \"sessions\".\"request_body_type\" = 'file' THEN \"sessions\".\"request_body_path\" END, "
      "CASE WHEN \"sessions\".\"response_body_type\" = 'file' THEN \"sessions\".\"response_body_path\" END "
      "FROM \"sessions\" WHERE \"sessions\".rowid BETWEEN ?50 AND ?51");
  if (!st) return utils::fail(std::move(st.error()));
  if (auto b = query.bind(*st); !b) return b;
  if (auto b = st->bind(50, from); !b) return b;
  if (auto b = st->bind(51, to); !b) return b;
  for (;;) {
    auto row = st->step();
    if (!row) return utils::fail(std::move(row.error()));
    if (!*row) return {};
    if (st->column_int64(1) == 0) {
      scan.staying.push_back(st->column_int64(0));
      continue;
    }
    ++scan.rows;
    if (st->is_null(2) && st->is_null(3)) continue;
    scan.files.push_back(BodyRefs{st->column_optional_text(2), st->column_optional_text(3)});
  }
}

// A pass over the whole table reads nearly all of the file. A large one is
// read in parts on connections of their own, at once: they read what the
// writer's connection sees, as long as it has the write lock and has changed
// nothing yet (`readers` says so). A part whose connection cannot be had is
// read on the writer's.
utils::Result<Scan> scan_table(Connection& conn, const PurgeQuery& query, Pool* readers) {
  std::int64_t first = 0;
  std::int64_t last = -1;
  {
    auto st = conn.prepare("SELECT min(rowid), max(rowid) FROM \"sessions\"");
    if (!st) return utils::fail(std::move(st.error()));
    auto row = st->step();
    if (!row) return utils::fail(std::move(row.error()));
    if (!*row || st->is_null(0)) return Scan{};
    first = st->column_int64(0);
    last = st->column_int64(1);
  }
  constexpr std::int64_t kRowsPerPart = 32'768;
  constexpr std::int64_t kMaxParts = 4;
  const std::int64_t span = last - first + 1;
  const std::int64_t parts = readers != nullptr ? std::clamp<std::int64_t>(span / kRowsPerPart, 1, kMaxParts) : 1;
  const std::int64_t share = (span + parts - 1) / parts;
  std::vector<Scan> scans(static_cast<std::size_t>(parts));
  std::vector<utils::Result<void>> outcomes(static_cast<std::size_t>(parts));
  std::vector<char> read(static_cast<std::size_t>(parts), 0);
  const auto from_of = [&](std::int64_t p) { return first + p * share; };
  const auto to_of = [&](std::int64_t p) { return p + 1 == parts ? last : first + (p + 1) * share - 1; };
  if (parts > 1) {
    std::vector<std::jthread> threads;
    for (std::int64_t p = 0; p < parts; ++p) {
      threads.emplace_back([&, p] {
        const auto i = static_cast<std::size_t>(p);
        auto reader = readers->open_connection();
        if (!reader) return;
        // A scan needs no cache: each page is read once.
        (void)reader->exec("PRAGMA cache_size = -1000");
        if (!reader->exec("BEGIN")) return;
        outcomes[i] = scan_part(*reader, query, from_of(p), to_of(p), scans[i]);
        read[i] = 1;
        (void)reader->exec("COMMIT");
      });
    }
  }
  for (std::int64_t p = 0; p < parts; ++p) {
    const auto i = static_cast<std::size_t>(p);
    if (read[i] != 0) continue;
    scans[i] = Scan{};
    outcomes[i] = scan_part(conn, query, from_of(p), to_of(p), scans[i]);
  }
  Scan all = std::move(scans[0]);
  if (!outcomes[0]) return utils::fail(std::move(outcomes[0].error()));
  for (std::size_t i = 1; i < scans.size(); ++i) {
    if (!outcomes[i]) return utils::fail(std::move(outcomes[i].error()));
    all.rows += scans[i].rows;
    all.files.insert(all.files.end(), std::make_move_iterator(scans[i].files.begin()),
                     std::make_move_iterator(scans[i].files.end()));
    all.staying.insert(all.staying.end(), scans[i].staying.begin(), scans[i].staying.end());
  }
  return all;
}

}  // namespace

utils::Result<std::uint64_t> purge_sessions(Connection& conn, const PurgeQuery& query,
                                           utils::FunctionRef<void(std::vector<BodyRefs>&&)> files_found,
                                           Pool* readers) {
  // One pass over the table tells which rows go, which stay, and the body
  // files of those that go. (Reading it through a mapping of the file would
  // halve the time, and count the whole file in the process's memory.)
  auto scan = scan_table(conn, query, readers);
  if (!scan) return utils::fail(prefixed_error(query.load_failure, scan.error()));
  const std::uint64_t rows = scan->rows;
  std::vector<BodyRefs> files = std::move(scan->files);
  const std::vector<std::int64_t> staying = std::move(scan->staying);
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
