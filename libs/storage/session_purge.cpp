#include "storage/session_purge.hpp"

#include <algorithm>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/db_pool.hpp"
#include "storage/table_rebuild.hpp"
#include "storage/url_index.hpp"

namespace vantrel::storage::detail {

namespace {

utils::Result<Statement> prepare_bound(Connection& conn, const std::string& sql, const PurgeQuery& query) {
  auto st = conn.prepare(sql);
  if (!st) return utils::fail(std::move(st.error()));
  if (auto b = query.bind(*st); !b) return utils::fail(std::move(b.error()));
  return st;
}

// The statement is gone when this returns: one still open would keep the
// table from being dropped.
utils::Result<std::int64_t> counted(Connection& conn, const std::string& sql, const PurgeQuery* query) {
  auto st = query != nullptr ? prepare_bound(conn, sql, *query) : conn.prepare(sql);
  if (!st) return utils::fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return utils::fail(std::move(row.error()));
  return *row ? st->column_int64(0) : 0;
}

// The rows that stay: among the staying ones, those the condition does not
// hold for (a NULL from it keeps a row, as it would from the DELETE).
std::string staying_condition(const PurgeQuery& query) {
  return "NOT coalesce((" + std::string(query.condition) + "), 0) AND \"sessions\".rowid IN (" +
         std::string(query.staying) + ")";
}

utils::Result<void> rebuild_without_gone(Connection& conn, const PurgeQuery& query) {
  auto keep = [&](const std::string& kept) -> utils::Result<void> {
    // In their order in the table, as the rows read back are listed.
    auto st = prepare_bound(conn,
                            "INSERT INTO " + kept + " SELECT * FROM \"sessions\" WHERE " + staying_condition(query) +
                                " ORDER BY \"sessions\".rowid",
                            query);
    if (!st) return utils::fail(std::move(st.error()));
    return st->run();
  };
  if (auto r = rebuild_table(conn, "sessions", keep); !r) return utils::fail(std::move(r.error()));
  // The rows that stay have new row ids: the URL index is made anew too.
  if (url_index::present(conn)) return url_index::rebuild(conn);
  return {};
}

// The body files of the rows that go, handed over a part at a time: what the
// scan holds stays small whatever the table's size.
class FileSink {
 public:
  explicit FileSink(utils::FunctionRef<void(std::vector<BodyRefs>&&)> found) : found_(found) {}
  void hand_over(std::vector<BodyRefs>& files) {
    if (files.empty()) return;
    const std::scoped_lock lock(mutex_);
    found_(std::move(files));
    files = {};
  }

 private:
  std::mutex mutex_;
  utils::FunctionRef<void(std::vector<BodyRefs>&&)> found_;
};

constexpr std::size_t kFilesPerHandOver = 2048;

// The rows of row ids `from` to `to` that go and name a body file (a side
// names a file exactly when its type is "file" and its path is set).
utils::Result<void> scan_part(Connection& conn, const PurgeQuery& query, std::int64_t from, std::int64_t to,
                              FileSink& sink) {
  auto st = prepare_bound(
      conn,
      "SELECT CASE WHEN \"sessions\".\"request_body_type\" = 'file' THEN \"sessions\".\"request_body_path\" END, "
      "CASE WHEN \"sessions\".\"response_body_type\" = 'file' THEN \"sessions\".\"response_body_path\" END, (" +
          std::string(query.condition) + ") FROM \"sessions\" WHERE \"sessions\".rowid BETWEEN ?50 AND ?51",
      query);
  if (!st) return utils::fail(std::move(st.error()));
  if (auto b = st->bind(50, from); !b) return b;
  if (auto b = st->bind(51, to); !b) return b;
  std::vector<BodyRefs> files;
  for (;;) {
    auto row = st->step();
    if (!row) return utils::fail(std::move(row.error()));
    if (!*row) break;
    if (st->is_null(0) && st->is_null(1)) continue;
    if (st->column_int64(2) == 0) continue;
    files.push_back(BodyRefs{st->column_optional_text(0), st->column_optional_text(1)});
    if (files.size() >= kFilesPerHandOver) sink.hand_over(files);
  }
  sink.hand_over(files);
  return {};
}

// The scan of the whole table for the body files, in parts on connections of
// their own. Each takes its view of the table before the writer's connection
// changes anything and keeps it to its end; a part whose connection cannot be
// had is read on the writer's at once, before it changes anything.
class FileScan {
 public:
  FileScan(Connection& conn, const PurgeQuery& query, Pool* readers, FileSink& sink)
      : conn_(conn), query_(query), sink_(sink) {
    if (query.no_files) return;
    auto st = conn.prepare("SELECT min(rowid), max(rowid) FROM \"sessions\"");
    if (!st) {
      failure_ = std::move(st.error());
      return;
    }
    auto row = st->step();
    if (!row) {
      failure_ = std::move(row.error());
      return;
    }
    if (!*row || st->is_null(0)) return;
    first_ = st->column_int64(0);
    const std::int64_t last = st->column_int64(1);
    constexpr std::int64_t kRowsPerPart = 32'768;
    constexpr std::int64_t kMaxParts = 4;
    const std::int64_t span = last - first_ + 1;
    parts_ = readers != nullptr ? std::clamp<std::int64_t>(span / kRowsPerPart, 1, kMaxParts) : 1;
    share_ = (span + parts_ - 1) / parts_;
    last_ = last;
    outcomes_.resize(static_cast<std::size_t>(parts_));
    if (readers == nullptr) {
      read_here(0);
      return;
    }
    viewing_.emplace(parts_);
    reading_.assign(static_cast<std::size_t>(parts_), 0);
    for (std::int64_t p = 0; p < parts_; ++p) {
      threads_.emplace_back([this, p, readers] {
        const auto i = static_cast<std::size_t>(p);
        auto reader = readers->open_connection();
        // Each page is read once: the scan needs next to no cache.
        const bool viewed = reader && reader->exec("PRAGMA cache_size = -256") && reader->exec("BEGIN") &&
                            reader->exec("SELECT 1 FROM \"sessions\" LIMIT 1");
        reading_[i] = viewed ? 1 : 0;
        viewing_->count_down();
        if (!viewed) return;
        outcomes_[i] = scan_part(*reader, query_, from_of(p), to_of(p), sink_);
        (void)reader->exec("COMMIT");
      });
    }
    viewing_->wait();
    for (std::int64_t p = 0; p < parts_; ++p) {
      if (reading_[static_cast<std::size_t>(p)] == 0) read_here(p);
    }
  }
  FileScan(const FileScan&) = delete;
  FileScan& operator=(const FileScan&) = delete;

  // The table could not be read at all: nothing should be deleted.
  bool failed_at_once() const { return failure_.has_value(); }

  // Waits for the parts still read; the first failure, if any.
  utils::Result<void> finish() {
    threads_.clear();
    if (failure_) return utils::fail(std::move(*failure_));
    for (auto& outcome : outcomes_) {
      if (!outcome) return outcome;
    }
    return {};
  }

 private:
  std::int64_t from_of(std::int64_t p) const { return first_ + p * share_; }
  std::int64_t to_of(std::int64_t p) const { return p + 1 == parts_ ? last_ : first_ + (p + 1) * share_ - 1; }
  void read_here(std::int64_t p) {
    outcomes_[static_cast<std::size_t>(p)] = scan_part(conn_, query_, from_of(p), to_of(p), sink_);
  }

  Connection& conn_;
  const PurgeQuery& query_;
  FileSink& sink_;
  std::optional<utils::ProxyError> failure_;
  std::int64_t first_ = 0;
  std::int64_t last_ = -1;
  std::int64_t parts_ = 0;
  std::int64_t share_ = 0;
  std::vector<utils::Result<void>> outcomes_;
  // Each part's connection has its view of the table, or has none (then
  // the part is read on the writer's).
  std::optional<std::latch> viewing_;
  std::vector<char> reading_;
  // Last: joined before what the parts use goes.
  std::vector<std::jthread> threads_;
};

// Deletes the rows that go while the scan reads the table as it was; the
// number deleted. A failure while the rows are still being counted is one
// of reading them (`reading` stays set), nothing having changed yet.
utils::Result<std::uint64_t> delete_gone(Connection& conn, const PurgeQuery& query, bool& reading) {
  reading = true;
  auto total = counted(conn, "SELECT COUNT(*) FROM \"sessions\"", nullptr);
  if (!total) return utils::fail(std::move(total.error()));
  if (*total == 0) return std::uint64_t{0};
  auto staying = counted(conn, "SELECT COUNT(*) FROM \"sessions\" WHERE " + staying_condition(query), &query);
  if (!staying) return utils::fail(std::move(staying.error()));
  reading = false;
  const std::int64_t going = *total - *staying;
  if (going == 0) return std::uint64_t{0};
  // Rebuilding costs what stays, twice over; deleting, every row that goes.
  if (*staying * 2 <= going) {
    if (auto r = conn.exec("SAVEPOINT purge"); !r) return utils::fail(std::move(r.error()));
    if (rebuild_without_gone(conn, query)) {
      if (auto r = conn.exec("RELEASE purge"); !r) return utils::fail(std::move(r.error()));
      return static_cast<std::uint64_t>(going);
    }
    // A schema this build does not know how to make again (or rows it would
    // no longer take) still goes row by row.
    (void)conn.exec("ROLLBACK TO purge");
    (void)conn.exec("RELEASE purge");
  }
  auto st = prepare_bound(conn, "DELETE FROM \"sessions\" WHERE " + std::string(query.condition), query);
  if (!st) return utils::fail(std::move(st.error()));
  if (auto r = st->run(); !r) return utils::fail(std::move(r.error()));
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace

utils::Result<std::uint64_t> purge_sessions(Connection& conn, const PurgeQuery& query,
                                           utils::FunctionRef<void(std::vector<BodyRefs>&&)> files_found,
                                           Pool* readers) {
  // One pass over the table finds the body files of the rows that go; it
  // runs beside the deletion, which finds the rows that stay through the
  // indexes. (Reading the table through a mapping of the file would be
  // faster, and count the whole file in the process's memory.)
  FileSink sink(files_found);
  FileScan scan(conn, query, readers, sink);
  bool reading = false;
  auto deleted =
      scan.failed_at_once() ? utils::Result<std::uint64_t>(std::uint64_t{0}) : delete_gone(conn, query, reading);
  auto scanned = scan.finish();
  if (!scanned) return utils::fail(prefixed_error(query.load_failure, scanned.error()));
  if (!deleted) {
    return utils::fail(prefixed_error(reading ? query.load_failure : query.delete_failure, deleted.error()));
  }
  return *deleted;
}

}  // namespace vantrel::storage::detail
