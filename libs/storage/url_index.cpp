#include "storage/url_index.hpp"

#include "storage/db_pool.hpp"

namespace vantrel::storage::url_index {

namespace {

constexpr std::string_view kCreate =
    "CREATE VIRTUAL TABLE session_urls USING fts5(url, created_at UNINDEXED, tokenize = 'trigram', detail = 'none')";

// Past this many pending rows a rebuild may beat row-by-row updates.
constexpr std::int64_t kRebuildCandidates = 10000;

utils::Result<std::int64_t> count(Connection& conn, std::string_view sql) {
  auto st = conn.prepare_cached(sql);
  if (!st) return utils::fail(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return utils::fail(std::move(row.error()));
  return *row ? (*st)->column_int64(0) : 0;
}

// Indexes the first `limit` pending rows (all of them for -1) and forgets
// them; the same rows in each statement, as no other write comes between.
utils::Result<void> update(Connection& conn, std::int64_t limit) {
  for (std::string_view sql : {
           std::string_view("DELETE FROM session_urls WHERE rowid IN (SELECT session_rowid FROM session_url_pending "
                            "ORDER BY session_rowid LIMIT ?)"),
           std::string_view("INSERT INTO session_urls (rowid, url, created_at) "
                            "SELECT s.rowid, s.url, s.created_at FROM (SELECT session_rowid FROM session_url_pending "
                            "ORDER BY session_rowid LIMIT ?) AS p JOIN sessions AS s ON s.rowid = p.session_rowid"),
           std::string_view("DELETE FROM session_url_pending WHERE session_rowid IN (SELECT session_rowid FROM "
                            "session_url_pending ORDER BY session_rowid LIMIT ?)"),
       }) {
    auto st = conn.prepare_cached(sql);
    if (!st) return utils::fail(std::move(st.error()));
    if (auto r = (*st)->bind(1, limit); !r) return r;
    if (auto r = (*st)->run(); !r) return r;
  }
  return {};
}

class Upkeep final : public WriterUpkeep {
 public:
  utils::Result<bool> step(Connection& db) override {
    if (auto r = update(db, kUpkeepRows); !r) return utils::fail(std::move(r.error()));
    return has_pending(db);
  }
};

}  // namespace

utils::Result<void> rebuild(Connection& conn) {
  if (auto r = conn.exec("DROP TABLE session_urls"); !r) return r;
  if (auto r = conn.exec(kCreate); !r) return r;
  if (auto r = conn.exec("INSERT INTO session_urls (rowid, url, created_at) "
                         "SELECT rowid, url, created_at FROM sessions");
      !r) {
    return r;
  }
  return conn.exec("DELETE FROM session_url_pending");
}

bool usable_for(std::string_view pattern) noexcept {
  // Trigrams are of characters, not bytes: continuation bytes do not count.
  int run = 0;
  for (char c : pattern) {
    if (c == '%' || c == '_') {
      run = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++run >= 3) {
      return true;
    }
  }
  return false;
}

utils::Result<bool> has_pending(Connection& conn) {
  auto left = count(conn, "SELECT EXISTS (SELECT 1 FROM session_url_pending)");
  if (!left) return utils::fail(std::move(left.error()));
  return *left != 0;
}

bool present(Connection& conn) {
  auto n = count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('session_urls', 'session_url_pending')");
  return n && *n == 2;
}

utils::Result<void> catch_up(Pool& pool) {
  auto job = [](Connection& conn) -> utils::Result<void> {
    auto pending = count(conn, "SELECT COUNT(*) FROM session_url_pending");
    if (!pending) return utils::fail(std::move(pending.error()));
    if (*pending == 0) return {};
    bool anew = false;
    if (*pending >= kRebuildCandidates) {
      auto rows = count(conn, "SELECT COUNT(*) FROM sessions");
      if (!rows) return utils::fail(std::move(rows.error()));
      anew = *pending * 2 >= *rows;
    }
    // All or nothing, also inside a batch of other writers' jobs.
    if (auto r = conn.exec("SAVEPOINT url_index"); !r) return r;
    auto done = anew ? rebuild(conn) : update(conn, -1);
    // An error that ended the whole transaction (a full disk) took the
    // savepoint with it: the statements would only fail, and their words
    // would stand for the cause.
    if (conn.autocommit()) return done;
    if (!done) (void)conn.exec("ROLLBACK TO url_index");
    (void)conn.exec("RELEASE url_index");
    return done;
  };
  return pool.writes().run("Failed to update the URL index: ", job);
}

bool ready_to_read(Pool& pool, Connection& conn, std::optional<Transaction>& snapshot) {
  if (auto begun = Transaction::begin(conn)) snapshot.emplace(std::move(*begun));
  const auto pending = snapshot ? has_pending(conn) : utils::Result<bool>(true);
  if (pending && !*pending) return true;
  snapshot.reset();
  const bool caught_up = catch_up(pool).has_value();
  // What is saved from now on is newer than the listing.
  if (auto begun = Transaction::begin(conn)) snapshot.emplace(std::move(*begun));
  return caught_up;
}

std::shared_ptr<WriterUpkeep> upkeep() { return std::make_shared<Upkeep>(); }

}  // namespace vantrel::storage::url_index
