#include "storage/session_repo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <unordered_set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "platform/dirs.hpp"
#include "storage/body_files.hpp"
#include "storage/session_purge.hpp"
#include "storage/session_filter_sql.hpp"
#include "storage/session_row.hpp"
#include "storage/stats_tally.hpp"
#include "storage/url_index.hpp"
#include "utils/base64.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::storage {

namespace fs = std::filesystem;
using namespace detail;

namespace {

const auto& repo_log() {
  static const auto log = utils::log::logger("vantrel_storage::session_repo");
  return log;
}




constexpr std::string_view kBodyRefColumns =
    "\"sessions\".\"id\", \"sessions\".\"request_body_type\", \"sessions\".\"request_body_path\", "
    "\"sessions\".\"response_body_type\", \"sessions\".\"response_body_path\"";

struct RowRefs {
  std::string id;
  BodyRefs refs;
};

// Reads a row selected with kBodyRefColumns.
RowRefs read_row_refs(const Statement& st) {
  return RowRefs{st.column_text(0),
                 BodyRefs{file_ref(st.column_text(1), st.column_optional_text(2)),
                          file_ref(st.column_text(3), st.column_optional_text(4))}};
}

// The whole file, or the errno of the failure.
std::expected<std::vector<std::uint8_t>, int> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::uint8_t> out;
  out.reserve(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk.data(), chunk.data() + n);
  }
  ::close(fd);
  return out;
}

// Calls f(dir_fd, name, stat) for every regular file directly in `dir` whose
// name is UTF-8 and ends with ".body"; links and directories are passed over.
template <class F>
void for_each_body_file(const fs::path& dir, F&& f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!name.ends_with(".body") || !utils::is_valid_utf8(name)) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    f(fd, e->d_name, st);
  }
  ::closedir(d);
}

constexpr std::string_view kSelectBodyRefsById =
    "SELECT \"sessions\".\"request_body_type\", \"sessions\".\"request_body_path\", "
    "\"sessions\".\"response_body_type\", \"sessions\".\"response_body_path\" FROM \"sessions\" "
    "WHERE \"sessions\".\"id\" = ? LIMIT 1";

// The body files a stored row names, read inside a write job.
utils::Result<BodyRefs> stored_body_refs(Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached(kSelectBodyRefsById);
  if (!st) return utils::fail(std::move(st.error()));
  // The id is the caller's, alive until the statement is given back.
  if (auto b = (*st)->bind_borrowed(1, id); !b) return utils::fail(std::move(b.error()));
  auto row = (*st)->step();
  if (!row) return utils::fail(std::move(row.error()));
  if (!*row) return BodyRefs{};
  return BodyRefs{file_ref((*st)->column_text(0), (*st)->column_optional_text(1)),
                  file_ref((*st)->column_text(2), (*st)->column_optional_text(3)), true};
}

// What a save finds of the row it replaces: the body files it names, and
// whether the columns the statistics count keep their values (the tallies
// then still hold: the row keeps its rowid).
struct ReplacedRow {
  BodyRefs refs;
  bool tallies_hold = false;
};

constexpr std::array kTalliedColumnsOfRow = {kColDomain, kColProcessName, kColClientIp, kColDnsSource,
                                             kColMatchedRules};

constexpr std::string_view kSelectReplacedById =
    "SELECT \"sessions\".\"request_body_type\", \"sessions\".\"request_body_path\", "
    "\"sessions\".\"response_body_type\", \"sessions\".\"response_body_path\", \"sessions\".\"domain\", "
    "\"sessions\".\"process_name\", \"sessions\".\"client_ip\", \"sessions\".\"dns_source\", "
    "\"sessions\".\"matched_rules\" FROM \"sessions\" WHERE \"sessions\".\"id\" = ? LIMIT 1";

utils::Result<ReplacedRow> replaced_row(Connection& conn, const EncodedRow& row) {
  auto st = conn.prepare_cached(kSelectReplacedById);
  if (!st) return utils::fail(std::move(st.error()));
  // The id is the row's, alive until the statement is given back.
  if (auto b = (*st)->bind_borrowed(1, row.values[kColId].text); !b) return utils::fail(std::move(b.error()));
  auto found = (*st)->step();
  if (!found) return utils::fail(std::move(found.error()));
  if (!*found) return ReplacedRow{};
  ReplacedRow replaced{BodyRefs{file_ref((*st)->column_text(0), (*st)->column_optional_text(1)),
                                file_ref((*st)->column_text(2), (*st)->column_optional_text(3)), true},
                       true};
  for (std::size_t i = 0; i < kTalliedColumnsOfRow.size(); ++i) {
    const ColumnValue& now = row.values[static_cast<std::size_t>(kTalliedColumnsOfRow[i])];
    const auto before = (*st)->column_optional_text(static_cast<int>(i) + 4);
    const bool same = now.kind == ColumnValue::Kind::Text ? before && *before == now.text
                                                          : now.kind == ColumnValue::Kind::Absent && !before;
    if (!same) replaced.tallies_hold = false;
  }
  return replaced;
}

// ---------------------------------------------------------------------------
// Listing (the conditions are session_filter_sql.*)

// LIMIT and OFFSET of a page. Page 0 starts at the first row. A page size
// or an offset past what SQLite counts (63 bits) is the largest it does: the
// whole rest of the list, or nothing, never a page the arithmetic wrapped
// round to.
std::int64_t page_limit(std::uint64_t page_size) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(page_size, kMax));
}
std::int64_t page_offset(std::uint64_t page, std::uint64_t page_size) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (page <= 1 || page_size == 0) return 0;
  if (page - 1 > kMax / page_size) return static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>((page - 1) * page_size);
}

constexpr std::string_view kCreatedAtColumn = "\"sessions\".\"created_at\"";

std::string_view sort_column(const std::optional<std::string>& sort_by) {
  if (sort_by) {
    if (*sort_by == "updated_at") return "\"sessions\".\"updated_at\"";
    if (*sort_by == "status_code") return "\"sessions\".\"status_code\"";
    if (*sort_by == "completed_at") return "\"sessions\".\"completed_at\"";
  }
  return kCreatedAtColumn;
}

// The list in creation order of a filter that the URL index narrows, from
// one query: `hits_sql` selects the row id and creation time of every match
// (from the index alone when the filter is on the URL only), which gives both
// the count and the page, and only the page's own rows are then read whole.
// (A count and a page query would each walk the same posting lists, the bulk
// of the cost.) Equal times keep the order of saving.
utils::Result<core::SessionListResponse> list_from_hits(Connection& conn, const std::string& hits_sql,
                                                       const std::vector<SqlValue>& binds, bool ascending,
                                                       std::uint64_t page, std::uint64_t page_size) {
  struct Hit {
    std::int64_t created_at;
    std::int64_t rowid;
  };
  std::vector<Hit> hits;
  {
    static constexpr std::string_view kFailure = "Failed to count sessions: ";
    auto st = conn.prepare_cached(hits_sql);
    if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
    if (auto b = bind_all(**st, binds); !b) return utils::fail(prefixed_error(kFailure, b.error()));
    for (;;) {
      auto step = (*st)->step();
      if (!step) return utils::fail(prefixed_error(kFailure, step.error()));
      if (!*step) break;
      hits.push_back(Hit{(*st)->column_int64(1), (*st)->column_int64(0)});
    }
  }
  core::SessionListResponse response;
  response.total = hits.size();
  response.page = page;
  response.page_size = page_size;
  const auto offset = static_cast<std::uint64_t>(page_offset(page, page_size));
  if (offset >= hits.size()) return response;
  const std::size_t end =
      static_cast<std::size_t>(offset + std::min<std::uint64_t>(page_limit(page_size), hits.size() - offset));
  const auto before = [ascending](const Hit& a, const Hit& b) {
    if (a.created_at != b.created_at) return ascending ? a.created_at < b.created_at : a.created_at > b.created_at;
    return ascending ? a.rowid < b.rowid : a.rowid > b.rowid;
  };
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(end), hits.end(), before);

  static constexpr std::string_view kFailure = "Failed to load sessions: ";
  static const std::string kSelectByRowid =
      "SELECT " + session_select_list() + " FROM \"sessions\" WHERE \"sessions\".rowid = ?";
  auto st = conn.prepare_cached(kSelectByRowid);
  if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
  response.sessions.reserve(end - static_cast<std::size_t>(offset));
  for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i) {
    (*st)->reset();
    if (auto b = (*st)->bind(1, hits[i].rowid); !b) return utils::fail(prefixed_error(kFailure, b.error()));
    auto step = (*st)->step();
    if (!step) return utils::fail(prefixed_error(kFailure, step.error()));
    // Deleted since the index was read.
    if (!*step) continue;
    auto row = read_stored_row(**st);
    if (!row) return utils::fail(prefixed_error(kFailure, row.error()));
    response.sessions.push_back(summary_from_row(std::move(*row)));
  }
  return response;
}

bool sort_ascending(const std::optional<std::string>& sort_order) {
  return sort_order && utils::ascii_lowercase(*sort_order) == "asc";
}

// ---------------------------------------------------------------------------
// Clearing

// A session the user kept in any way (marked important, pinned, given a note
// or colours) is saved; every other one is not.
constexpr std::string_view kUnsavedCondition =
    "\"sessions\".\"is_important\" = ? AND \"sessions\".\"is_pinned\" = ? AND "
    "(\"sessions\".\"note\" IS NULL OR \"sessions\".\"note\" = ?) AND "
    "(\"sessions\".\"colors\" IS NULL OR \"sessions\".\"colors\" = ?)";

// Among these row ids are all the rows that stay, that is those the unsaved
// condition does not hold for: each mark compared with what the condition
// compares it with, through the mark's index. (A value other than NULL and
// the condition's own is above or below it.) The parameters are the
// condition's, by number: it comes first in the statements that use this.
constexpr std::string_view kKeptCandidates =
    "SELECT rowid FROM \"sessions\" WHERE \"is_important\" > ?1 UNION ALL "
    "SELECT rowid FROM \"sessions\" WHERE \"is_important\" < ?1 UNION ALL "
    "SELECT rowid FROM \"sessions\" WHERE \"is_pinned\" > ?2 UNION ALL "
    "SELECT rowid FROM \"sessions\" WHERE \"is_pinned\" < ?2 UNION ALL "
    "SELECT rowid FROM \"sessions\" WHERE \"note\" > ?3 UNION ALL "
    "SELECT rowid FROM \"sessions\" WHERE \"note\" < ?3 UNION ALL "
    "SELECT rowid FROM \"sessions\" WHERE \"colors\" > ?4 UNION ALL "
    "SELECT rowid FROM \"sessions\" WHERE \"colors\" < ?4";

utils::Result<void> bind_unsaved(Statement& st) {
  if (auto r = st.bind(1, false); !r) return r;
  if (auto r = st.bind(2, false); !r) return r;
  if (auto r = st.bind(3, std::string_view()); !r) return r;
  return st.bind(4, std::string_view());
}

// Every row of `sql` (the unsaved filter bound when asked) through `read`;
// every failure carries `failure` in front of SQLite's text.
template <class Read>
auto query_rows(const DbPool& pool, std::string_view sql, bool unsaved, std::string_view failure, Read read)
    -> utils::Result<std::vector<std::invoke_result_t<Read&, Statement&>>> {
  auto lease = checkout(*pool);
  if (!lease) return utils::fail(std::move(lease.error()));
  auto st = (*lease)->prepare(sql);
  if (!st) return utils::fail(prefixed_error(failure, st.error()));
  if (unsaved) {
    if (auto b = bind_unsaved(*st); !b) return utils::fail(prefixed_error(failure, b.error()));
  }
  std::vector<std::invoke_result_t<Read&, Statement&>> rows;
  for (;;) {
    auto step = st->step();
    if (!step) return utils::fail(prefixed_error(failure, step.error()));
    if (!*step) break;
    rows.push_back(read(*st));
  }
  return rows;
}

utils::Result<std::vector<RowRefs>> load_refs(const DbPool& pool, std::string_view sql, bool unsaved,
                                              std::string_view failure) {
  return query_rows(pool, sql, unsaved, failure, [](Statement& st) { return read_row_refs(st); });
}

utils::Result<std::vector<std::string>> list_ids(const DbPool& pool, std::string_view sql, bool unsaved,
                                                 std::string_view failure) {
  return query_rows(pool, sql, unsaved, failure, [](Statement& st) { return std::string(st.column_text(0)); });
}

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<SessionRepository> SessionRepository::create(DbPool pool, fs::path body_cache_dir, Sweep sweep) {
  if (auto made = platform::create_private_dirs(body_cache_dir); !made) {
    VANTREL_LOG_ERROR(repo_log(), "Failed to create body cache directory: {}", made.error().text());
  }
  auto repo = std::make_shared<SessionRepository>(std::move(pool), std::move(body_cache_dir));
  if (sweep == Sweep::Now) (void)repo->sweep_orphan_body_files();
  return repo;
}

SessionRepository::SessionRepository(DbPool pool, fs::path body_cache_dir)
    : pool_(std::move(pool)),
      body_cache_dir_(std::move(body_cache_dir)),
      tallies_(std::make_shared<StatsTallies>()) {
  if (auto lease = pool_->get()) url_index_ = url_index::present(**lease);
  // Rows are indexed as the writer saves them, not all at the next search.
  if (url_index_) pool_->writes().set_upkeep(url_index::upkeep());
}

namespace {

constexpr std::string_view kSaveFailure = "Failed to save session: ";
constexpr std::string_view kReclaimFailure = "Failed to give the database's free space back: ";

// One save: the row encoded (a large body written to its file first), the
// upsert on the writer's connection, and the body files put right once the
// transaction has ended. What was encoded must outlive the save.
class SessionSave {
 public:
  SessionSave(const fs::path& body_cache_dir, StatsTallies& tallies)
      : body_cache_dir_(body_cache_dir), tallies_(tallies) {}
  SessionSave(const SessionSave&) = delete;
  SessionSave& operator=(const SessionSave&) = delete;

  template <class Saved>
  utils::Result<void> encode(const Saved& saved) {
    if (auto encoded = encode_row(row_, saved, body_cache_dir_); !encoded) return encoded;
    sql_ = upsert_sql(row_.present, scratch_);
    new_row_sql_ = new_row_sql(row_.present, new_row_scratch_);
    return {};
  }

  // Nearly every save is of a session's first row: a plain insert of it needs
  // neither the look at the files an earlier row named nor the upsert. A row
  // already there (or one the insert leaves out) goes the full way.
  utils::Result<void> store(Connection& conn) {
    auto inserted = insert_new(conn);
    if (!inserted) return utils::fail(prefixed_error(kSaveFailure, inserted.error()));
    if (*inserted) {
      old_ = BodyRefs{};
      note_new_row(conn);
      return {};
    }
    auto replaced = replaced_row(conn, row_);
    if (!replaced) return utils::fail(prefixed_error(kSaveFailure, replaced.error()));
    auto st = conn.prepare_cached(sql_);
    if (!st) return utils::fail(prefixed_error(kSaveFailure, st.error()));
    auto index = bind_row(**st, row_);
    if (!index) return utils::fail(prefixed_error(kSaveFailure, index.error()));
    if (auto b = (*st)->bind(*index, now_secs()); !b) return utils::fail(prefixed_error(kSaveFailure, b.error()));
    if (auto r = (*st)->run(); !r) return utils::fail(prefixed_error(kSaveFailure, r.error()));
    old_ = std::move(replaced->refs);
    tallies_hold_ = replaced->tallies_hold;
    if (!old_.found) note_new_row(conn);
    return {};
  }

  std::size_t footprint() const noexcept { return sizeof(*this) + row_.text_bytes(); }

  // `in_order`: settled on the writer's thread in the order committed, so
  // that a new row can be handed over to the statistics as it is; otherwise
  // they read it from the table.
  void settle(bool saved, bool in_order) {
    if (!saved) {
      row_.remove_written();
      return;
    }
    // A row saved again with other counted values counts elsewhere in the
    // statistics now.
    if (old_.found) {
      if (!tallies_hold_) tallies_.note_changed();
    } else if (in_order && tallies_.saved.wanted()) {
      hand_over();
    } else {
      tallies_.saved.skip();
    }
    // Files the row named before and no longer does go with the old values.
    auto still_named = [&](const std::string& path) { return path == row_.request_path || path == row_.response_path; };
    if (old_.request && !still_named(*old_.request)) remove_cached_file(body_cache_dir_, *old_.request);
    if (old_.response && !still_named(*old_.response)) remove_cached_file(body_cache_dir_, *old_.response);
  }

 private:
  // Whether the row went in as new.
  utils::Result<bool> insert_new(Connection& conn) {
    auto st = conn.prepare_cached(new_row_sql_);
    if (!st) return utils::fail(std::move(st.error()));
    if (auto bound = bind_row(**st, row_); !bound) return utils::fail(std::move(bound.error()));
    if (auto r = (*st)->run(); !r) return utils::fail(std::move(r.error()));
    return conn.changes() == 1;
  }

  // Where a new row went, for the statistics it is handed to.
  void note_new_row(const Connection& conn) {
    rowid_ = conn.last_insert_rowid();
    generation_ = tallies_.changed.load(std::memory_order_acquire);
  }

  // The new row's counted columns to the statistics.
  void hand_over() const {
    SavedRow saved{generation_, rowid_, {}};
    const auto keep = [&](TalliedColumn column, int col) {
      const ColumnValue& value = row_.values[static_cast<std::size_t>(col)];
      if (value.kind == ColumnValue::Kind::Text) saved.values[static_cast<std::size_t>(column)].emplace(value.text);
    };
    keep(TalliedColumn::Domain, kColDomain);
    keep(TalliedColumn::ProcessName, kColProcessName);
    keep(TalliedColumn::ClientIp, kColClientIp);
    keep(TalliedColumn::DnsSource, kColDnsSource);
    keep(TalliedColumn::MatchedRules, kColMatchedRules);
    tallies_.saved.push(std::move(saved));
  }

  const fs::path& body_cache_dir_;
  StatsTallies& tallies_;
  EncodedRow row_;
  std::string scratch_;
  std::string new_row_scratch_;
  std::string_view sql_;
  std::string_view new_row_sql_;
  BodyRefs old_;
  bool tallies_hold_ = false;
  std::int64_t rowid_ = 0;
  std::uint64_t generation_ = 0;
};

// What a waiting snapshot holds, about: its record, its URL, its bodies in
// memory. Headers and the rest are small beside the encoded row's texts.
std::size_t snapshot_bytes(const core::SessionData& session) {
  const auto held = [](const core::BodyStorage& body) -> std::size_t {
    const auto* memory = std::get_if<core::body_storage::Memory>(&body);
    return memory != nullptr ? memory->bytes.capacity() : 0;
  };
  return sizeof(session) + (session.url ? session.url->capacity() : 0) + held(session.request_body) + held(session.response_body);
}

// A body a save would write to a file of its own: the encoding then waits for
// the writer's thread, off the caller's.
bool writes_body_file(const core::SessionData& session) {
  const auto large = [](const core::BodyStorage& body) {
    const auto* memory = std::get_if<core::body_storage::Memory>(&body);
    return memory != nullptr && memory->bytes.size() > kMaxInlineBody;
  };
  return large(session.request_body) || large(session.response_body);
}

// A save queued behind the caller; it holds the finished session's snapshot,
// whose fields the row's columns are bound from, until the row is written.
// The row is encoded where it is queued, on the caller's thread, so the one
// writer thread only runs the statement; a row with a body file to write is
// encoded there.
class QueuedSessionSave final : public WriteRequest {
 public:
  QueuedSessionSave(std::shared_ptr<const SessionRepository> repo, StatsTallies& tallies,
                    std::shared_ptr<const core::SessionData> session, core::WriteOutcome done)
      : repo_(std::move(repo)), tallies_(tallies), session_(std::move(session)), done_(std::move(done)) {
    if (!writes_body_file(*session_)) encode();
    footprint_ = sizeof(*this) + snapshot_bytes(*session_) + (save_ ? save_->footprint() : 0);
  }

  utils::Result<void> run(Connection& db) override {
    if (!encoded_) encode();
    if (!*encoded_) return *encoded_;
    return save_->store(db);
  }
  void finish(utils::Result<void> outcome) noexcept override {
    if (save_) save_->settle(outcome.has_value(), true);
    if (done_) done_(std::move(outcome));
  }
  std::string_view failure_prefix() const noexcept override { return kSaveFailure; }
  // One statement changes the row: the insert of a new one, or else the
  // upsert; the insert that left the row out and the body-reference lookup
  // change nothing.
  bool single_statement() const noexcept override { return true; }
  std::size_t footprint() const noexcept override { return footprint_; }

 private:
  void encode() {
    save_.emplace(repo_->body_cache_dir(), tallies_);
    encoded_ = save_->encode(*session_);
  }

  std::shared_ptr<const SessionRepository> repo_;
  StatsTallies& tallies_;  // the repository's
  std::shared_ptr<const core::SessionData> session_;
  std::optional<SessionSave> save_;
  std::optional<utils::Result<void>> encoded_;
  core::WriteOutcome done_;
  std::size_t footprint_ = 0;
};

// Encoded on the caller's thread: the writer only runs the statement.
template <class Saved>
utils::Result<void> save_now(const DbPool& pool, const fs::path& body_cache_dir, StatsTallies& tallies,
                             const Saved& saved) {
  SessionSave save(body_cache_dir, tallies);
  if (auto encoded = save.encode(saved); !encoded) return encoded;
  auto job = [&save](Connection& conn) { return save.store(conn); };
  auto written = pool->writes().run(kSaveFailure, job);
  save.settle(written.has_value(), false);
  return written;
}

}  // namespace

utils::Result<void> SessionRepository::save_session(const core::SessionData& session) const {
  return save_now(pool_, body_cache_dir_, *tallies_, session);
}

utils::Result<void> SessionRepository::store_session(const core::SessionRecord& record) const {
  return save_now(pool_, body_cache_dir_, *tallies_, record);
}

std::unique_ptr<WriteRequest> SessionRepository::save_request(std::shared_ptr<const core::SessionData> session,
                                                              core::WriteOutcome done) const {
  return std::make_unique<QueuedSessionSave>(shared_from_this(), *tallies_, std::move(session), std::move(done));
}

utils::Result<std::optional<core::SessionRecord>> SessionRepository::get_session(std::string_view id) const {
  static constexpr std::string_view kFailure = "Failed to find session: ";
  static const std::string sql =
      "SELECT " + session_select_list() + " FROM \"sessions\" WHERE \"sessions\".\"id\" = ? LIMIT ?";
  auto lease = checkout(*pool_);
  if (!lease) return utils::fail(std::move(lease.error()));
  auto st = (*lease)->prepare_cached(sql);
  if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
  if (auto b = (*st)->bind(1, id); !b) return utils::fail(prefixed_error(kFailure, b.error()));
  if (auto b = (*st)->bind(2, std::int64_t{1}); !b) return utils::fail(prefixed_error(kFailure, b.error()));
  auto step = (*st)->step();
  if (!step) return utils::fail(prefixed_error(kFailure, step.error()));
  if (!*step) return std::optional<core::SessionRecord>{};
  auto row = read_stored_row(**st);
  if (!row) return utils::fail(prefixed_error(kFailure, row.error()));
  auto record = record_from_row(std::move(*row), body_cache_dir_);
  if (!record) return utils::fail(std::move(record.error()));
  return std::optional<core::SessionRecord>(std::move(*record));
}

utils::Result<std::vector<core::SessionRecord>> SessionRepository::get_sessions(std::string_view connection_id) const {
  static constexpr std::string_view kFailure = "Failed to find sessions: ";
  static const std::string sql = "SELECT " + session_select_list() +
                                 " FROM \"sessions\" WHERE \"sessions\".\"connection_id\" = ? ORDER BY "
                                 "\"sessions\".\"created_at\" ASC";
  auto lease = checkout(*pool_);
  if (!lease) return utils::fail(std::move(lease.error()));
  auto st = (*lease)->prepare_cached(sql);
  if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
  if (auto b = (*st)->bind(1, connection_id); !b) return utils::fail(prefixed_error(kFailure, b.error()));
  std::vector<core::SessionRecord> records;
  for (;;) {
    auto step = (*st)->step();
    if (!step) return utils::fail(prefixed_error(kFailure, step.error()));
    if (!*step) break;
    auto row = read_stored_row(**st);
    if (!row) return utils::fail(prefixed_error(kFailure, row.error()));
    auto record = record_from_row(std::move(*row), body_cache_dir_);
    if (!record) return utils::fail(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

utils::Result<core::SessionListResponse> SessionRepository::list_sessions(
    const std::optional<core::SessionFilter>& filter_arg) const {
  static const core::SessionFilter kNoFilter{};
  const core::SessionFilter& filter = filter_arg ? *filter_arg : kNoFilter;
  const std::uint64_t page = filter.page.value_or(core::kDefaultPage);
  const std::uint64_t page_size = filter.page_size.value_or(core::kDefaultPageSize);
  // A substring of the URL is found through its trigram index once that has
  // caught up with the latest saves; should that fail, the table is scanned.
  const bool domain_usable = url_index_ && domain_indexable(filter);
  const bool search_usable = url_index_ && search_indexable(filter);
  auto lease = checkout(*pool_);
  if (!lease) return utils::fail(std::move(lease.error()));
  std::optional<Transaction> snapshot;
  const bool ready = (domain_usable || search_usable) && url_index::ready_to_read(*pool_, **lease, snapshot);
  const UrlIndexUse index{ready && domain_usable, ready && search_usable};

  std::string where;
  std::vector<SqlValue> binds;
  append_filter_conditions(where, binds, filter, index);
  const bool index_only = index.domain && domain_only(filter);

  const bool ascending = sort_ascending(filter.sort_order);
  if ((index.domain || asks_screen_questions(filter)) && sort_column(filter.sort_by) == kCreatedAtColumn) {
    // The index alone answers a filter on the domain only: it holds every
    // session's URL and creation time.
    const std::string hits_sql =
        index_only ? std::string("SELECT \"session_urls\".rowid, \"session_urls\".\"created_at\" FROM "
                                 "\"session_urls\" WHERE \"session_urls\".\"url\" LIKE ?")
                   : "SELECT \"sessions\".rowid, \"sessions\".\"created_at\" FROM \"sessions\"" + where;
    return list_from_hits(**lease, hits_sql, binds, ascending, page, page_size);
  }

  std::uint64_t total = 0;
  {
    static constexpr std::string_view kFailure = "Failed to count sessions: ";
    const std::string sql = index_only
                                ? std::string("SELECT COUNT(*) FROM \"session_urls\" WHERE \"session_urls\".\"url\" LIKE ?")
                                : "SELECT COUNT(*) FROM \"sessions\"" + where;
    auto st = (*lease)->prepare_cached(sql);
    if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
    if (auto b = bind_all(**st, binds); !b) return utils::fail(prefixed_error(kFailure, b.error()));
    auto step = (*st)->step();
    if (!step) return utils::fail(prefixed_error(kFailure, step.error()));
    if (*step) total = static_cast<std::uint64_t>((*st)->column_int64(0));
  }

  static constexpr std::string_view kFailure = "Failed to load sessions: ";
  const std::string_view column = sort_column(filter.sort_by);
  const std::string_view direction = ascending ? " ASC" : " DESC";
  std::string sql;
  sql.reserve(session_select_list().size() + where.size() + 256);
  sql += "SELECT ";
  sql += session_select_list();
  sql += " FROM \"sessions\"";
  sql += where;
  sql += " ORDER BY ";
  sql += column;
  sql += direction;
  sql += " LIMIT ? OFFSET ?";
  binds.emplace_back(page_limit(page_size));
  binds.emplace_back(page_offset(page, page_size));

  auto st = (*lease)->prepare_cached(sql);
  if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
  if (auto b = bind_all(**st, binds); !b) return utils::fail(prefixed_error(kFailure, b.error()));
  core::SessionListResponse response;
  response.total = total;
  response.page = page;
  response.page_size = page_size;
  for (;;) {
    auto step = (*st)->step();
    if (!step) return utils::fail(prefixed_error(kFailure, step.error()));
    if (!*step) break;
    auto row = read_stored_row(**st);
    if (!row) return utils::fail(prefixed_error(kFailure, row.error()));
    response.sessions.push_back(summary_from_row(std::move(*row)));
  }
  return response;
}

namespace {

// One statement over every row, oldest first; the rowid orders rows saved in
// the same second as they were inserted. The created_at index serves both keys.
template <class Convert, class Visit>
utils::Result<void> walk_sessions(const DbPool& pool, Convert convert, Visit& visit) {
  static constexpr std::string_view kFailure = "Failed to load sessions: ";
  static const std::string sql = "SELECT " + session_select_list() +
                                 " FROM \"sessions\" ORDER BY \"sessions\".\"created_at\" ASC, "
                                 "\"sessions\".rowid ASC";
  auto lease = checkout(*pool);
  if (!lease) return utils::fail(std::move(lease.error()));
  auto st = (*lease)->prepare_cached(sql);
  if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
  for (;;) {
    auto step = (*st)->step();
    if (!step) return utils::fail(prefixed_error(kFailure, step.error()));
    if (!*step) break;
    auto row = read_stored_row(**st);
    if (!row) return utils::fail(prefixed_error(kFailure, row.error()));
    auto item = convert(std::move(*row));
    if (!item) return utils::fail(std::move(item.error()));
    if (!visit(*item)) break;
  }
  return {};
}

}  // namespace

utils::Result<void> SessionRepository::for_each_session(
    utils::FunctionRef<bool(const core::SessionRecord&)> visit) const {
  auto convert = [this](StoredRow row) { return record_from_row(std::move(row), body_cache_dir_); };
  return walk_sessions(pool_, convert, visit);
}

utils::Result<void> SessionRepository::for_each_session_summary(
    utils::FunctionRef<bool(const core::SessionSummary&)> visit) const {
  auto convert = [](StoredRow row) -> utils::Result<core::SessionSummary> { return summary_from_row(std::move(row)); };
  return walk_sessions(pool_, convert, visit);
}

utils::Result<void> SessionRepository::delete_session(std::string_view id) const {
  static constexpr std::string_view kFailure = "Failed to delete session: ";
  BodyRefs refs;
  auto job = [&](Connection& conn) -> utils::Result<void> {
    auto stored = stored_body_refs(conn, id);
    if (!stored) return utils::fail(prefixed_error(kFailure, stored.error()));
    auto st = conn.prepare_cached("DELETE FROM \"sessions\" WHERE \"sessions\".\"id\" = ?");
    if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
    if (auto b = (*st)->bind(1, id); !b) return utils::fail(prefixed_error(kFailure, b.error()));
    if (auto r = (*st)->run(); !r) return utils::fail(prefixed_error(kFailure, r.error()));
    refs = std::move(*stored);
    return {};
  };
  auto deleted = pool_->writes().run(kFailure, job);
  tallies_->note_changed();
  if (!deleted) return deleted;
  remove_body_files(body_cache_dir_, refs);
  return {};
}

utils::Result<void> SessionRepository::update_session(std::string_view id, core::SessionUpdate update) const {
  static constexpr std::string_view kFailure = "Failed to update session: ";
  std::string sql = "UPDATE \"sessions\" SET ";
  bool any = false;
  auto assign = [&](bool present, std::string_view column) {
    if (!present) return;
    if (any) sql += ", ";
    sql += column;
    sql += " = ?";
    any = true;
  };
  assign(update.is_pinned.has_value(), "\"is_pinned\"");
  assign(update.is_important.has_value(), "\"is_important\"");
  assign(update.note.has_value(), "\"note\"");
  assign(update.colors.has_value(), "\"colors\"");
  if (!any) {
    return utils::fail(utils::ProxyError::database_error(
        std::string(kFailure) + "There are no changes to save. This query cannot be built"));
  }
  sql += " WHERE \"sessions\".\"id\" = ?";

  auto job = [&](Connection& conn) -> utils::Result<void> {
    auto st = conn.prepare_cached(sql);
    if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
    int index = 1;
    utils::Result<void> b;
    if (update.is_pinned && b) b = (*st)->bind(index++, *update.is_pinned);
    if (update.is_important && b) b = (*st)->bind(index++, *update.is_important);
    if (update.note && b) b = (*st)->bind(index++, std::string_view(*update.note));
    if (update.colors && b) b = (*st)->bind(index++, std::string_view(*update.colors));
    if (b) b = (*st)->bind(index, id);
    if (!b) return utils::fail(prefixed_error(kFailure, b.error()));
    if (auto r = (*st)->run(); !r) return utils::fail(prefixed_error(kFailure, r.error()));
    return {};
  };
  return pool_->writes().run(kFailure, job);
}

utils::Result<void> SessionRepository::clear_sessions() const {
  auto cleared = clear_all_session_records();
  if (!cleared) return utils::fail(std::move(cleared.error()));
  return {};
}

utils::Result<std::uint64_t> SessionRepository::clear_all_session_records() const {
  static const std::string kSelect = "SELECT " + std::string(kBodyRefColumns) + " FROM \"sessions\"";
  auto rows = load_refs(pool_, kSelect, false, "Failed to load session records: ");
  if (!rows) return utils::fail(std::move(rows.error()));
  for (const auto& row : *rows) remove_body_files(body_cache_dir_, row.refs);

  static constexpr std::string_view kFailure = "Failed to delete all sessions: ";
  std::uint64_t deleted = 0;
  auto job = [&](Connection& conn) -> utils::Result<void> {
    auto st = conn.prepare_cached("DELETE FROM \"sessions\"");
    if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
    if (auto r = (*st)->run(); !r) return utils::fail(prefixed_error(kFailure, r.error()));
    deleted = static_cast<std::uint64_t>(conn.changes());
    return {};
  };
  auto r = pool_->writes().run(kFailure, job);
  tallies_->note_changed();
  if (!r) return utils::fail(std::move(r.error()));
  return deleted;
}

utils::Result<std::uint64_t> SessionRepository::clear_unsaved_sessions() const {
  return clear_unsaved_sessions_then([](const utils::Result<std::uint64_t>&) {});
}

utils::Result<std::uint64_t> SessionRepository::clear_unsaved_sessions_then(
    utils::FunctionRef<void(const utils::Result<std::uint64_t>&)> meanwhile) const {
  // One write once those queued before it have landed: the rows read are
  // exactly the rows that go, whatever is marked or saved around it, and the
  // writer holds them only for as long as the deletion takes (a table made
  // anew when most rows go). Their body files go
  // on threads of their own from the moment they are known, beside the
  // deletion and the caller's work after it: a capture's worth of files can
  // take the file system longer than an exit may, and what is left when the
  // time is up goes at the next start.
  const auto files_until = body_removal_budget_ ? std::chrono::steady_clock::now() + *body_removal_budget_
                                                : std::chrono::steady_clock::time_point::max();
  std::vector<std::unique_ptr<BodyFileRemoval>> removals;
  std::uint64_t deleted = 0;
  static constexpr std::string_view kFailure = "Failed to delete unsaved sessions: ";
  auto job = [&](Connection& conn) -> utils::Result<void> {
    auto bind = [](Statement& st) { return bind_unsaved(st); };
    PurgeQuery query{kUnsavedCondition, bind, kKeptCandidates, "Failed to load records: ", kFailure};
    auto found = [&](std::vector<BodyRefs>&& files) {
      if (files.empty()) return;
      // Those done are let go: what is held stays small however many come.
      std::erase_if(removals, [](const std::unique_ptr<BodyFileRemoval>& removal) { return removal->finished(); });
      removals.push_back(std::make_unique<BodyFileRemoval>(body_cache_dir_, std::move(files), files_until));
    };
    // A transaction of its own, begun with the write lock, so that the
    // table can be read on other connections too, which see what this one
    // does until it changes something.
    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return utils::fail(prefixed_error(kFailure, b.error()));
    // Looked at once the rows are fixed: a save writes its body file before
    // its row, so no row read here names a file written later.
    query.no_files = holds_no_files(body_cache_dir_);
    auto done = purge_sessions(conn, query, found, pool_.get());
    if (!done) {
      (void)conn.exec("ROLLBACK");
      return utils::fail(std::move(done.error()));
    }
    if (auto c = conn.exec("COMMIT"); !c) {
      if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
      return utils::fail(prefixed_error(kFailure, c.error()));
    }
    deleted = *done;
    return {};
  };
  auto r = pool_->writes().run_alone(job);
  tallies_->note_changed();
  utils::Result<std::uint64_t> cleared =
      r ? utils::Result<std::uint64_t>(deleted) : utils::Result<std::uint64_t>(utils::fail(std::move(r.error())));
  meanwhile(cleared);
  for (const auto& removal : removals) {
    const auto left = removal->wait();
    if (!left.empty()) note_unremoved_body_files(body_cache_dir_, left);
  }
  return cleared;
}

utils::Result<void> SessionRepository::truncate_log() const {
  auto lease = checkout(*pool_);
  if (!lease) return utils::fail(std::move(lease.error()));
  return truncate_log_on(**lease);
}

utils::Result<void> SessionRepository::truncate_log_on(Connection& conn) const {
  // Once copied back the log is cut to nothing. The writer's copier may be
  // copying at the same moment, which makes this one busy for as long.
  int rc = SQLITE_BUSY;
  for (int attempt = 0; attempt < 50 && rc == SQLITE_BUSY; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    return utils::fail(utils::ProxyError::database_error(std::string(kReclaimFailure) + sqlite3_errmsg(conn.raw())));
  }
  return {};
}

utils::Result<std::uint64_t> SessionRepository::reclaim_space() const {
  // On the writer's connection between its transactions: the writes that
  // come meanwhile wait in its queue for the rewrite instead of finding the
  // database locked.
  std::uint64_t given_back = 0;
  auto job = [&](Connection& conn) -> utils::Result<void> {
    auto pages = [&](const char* sql) -> utils::Result<std::int64_t> {
      auto st = conn.prepare(sql);
      if (!st) return utils::fail(prefixed_error(kReclaimFailure, st.error()));
      auto step = st->step();
      if (!step) return utils::fail(prefixed_error(kReclaimFailure, step.error()));
      return *step ? st->column_int64(0) : 0;
    };
    auto total = pages("PRAGMA page_count");
    if (!total) return utils::fail(std::move(total.error()));
    auto free_pages = pages("PRAGMA freelist_count");
    if (!free_pages) return utils::fail(std::move(free_pages.error()));
    // Rewriting the file costs what stays in it: worth it once a quarter of
    // it is free, as after the exit's deletion of a capture.
    if (*free_pages == 0 || *free_pages * 4 < *total) return {};
    if (auto v = conn.exec("VACUUM"); !v) return utils::fail(prefixed_error(kReclaimFailure, v.error()));
    given_back = static_cast<std::uint64_t>(*free_pages);
    // The rewrite went through the log, which is as large as what stays.
    return truncate_log_on(conn);
  };
  if (auto r = pool_->writes().run_alone(job); !r) return utils::fail(std::move(r.error()));
  return given_back;
}

utils::Result<std::vector<std::string>> SessionRepository::list_session_connection_ids() const {
  return list_ids(pool_, "SELECT DISTINCT \"sessions\".\"connection_id\" FROM \"sessions\"", false,
                  "Failed to list session connection IDs: ");
}

utils::Result<std::vector<std::string>> SessionRepository::list_unsaved_session_connection_ids() const {
  static const std::string kSelect =
      "SELECT DISTINCT \"sessions\".\"connection_id\" FROM \"sessions\" WHERE " + std::string(kUnsavedCondition);
  return list_ids(pool_, kSelect, true, "Failed to list unsaved session connection IDs: ");
}

utils::Result<std::vector<std::uint8_t>> SessionRepository::get_session_body(std::string_view id,
                                                                            core::BodyType type) const {
  static constexpr std::string_view kFailure = "Session not found: ";
  static constexpr std::string_view kRequestSql =
      "SELECT \"sessions\".\"request_body_type\", \"sessions\".\"request_body\", \"sessions\".\"request_body_path\" "
      "FROM \"sessions\" WHERE \"sessions\".\"id\" = ? LIMIT 1";
  static constexpr std::string_view kResponseSql =
      "SELECT \"sessions\".\"response_body_type\", \"sessions\".\"response_body\", "
      "\"sessions\".\"response_body_path\" FROM \"sessions\" WHERE \"sessions\".\"id\" = ? LIMIT 1";
  std::string body_type;
  std::optional<std::string> inline_text;
  std::optional<std::string> path;
  {
    auto lease = checkout(*pool_);
    if (!lease) return utils::fail(std::move(lease.error()));
    auto st = (*lease)->prepare_cached(type == core::BodyType::Request ? kRequestSql : kResponseSql);
    if (!st) return utils::fail(prefixed_error(kFailure, st.error()));
    if (auto b = (*st)->bind(1, id); !b) return utils::fail(prefixed_error(kFailure, b.error()));
    auto step = (*st)->step();
    if (!step) return utils::fail(prefixed_error(kFailure, step.error()));
    if (!*step) return utils::fail(utils::ProxyError::database_error(std::string(kFailure) + "Record not found"));
    body_type = (*st)->column_text(0);
    inline_text = (*st)->column_optional_text(1);
    path = (*st)->column_optional_text(2);
  }

  if (body_type == "memory") {
    if (!inline_text) return std::vector<std::uint8_t>{};
    auto bytes = utils::base64_decode(*inline_text);
    if (!bytes) return std::vector<std::uint8_t>{};
    return std::move(*bytes);
  }
  if (body_type != "file" || !path) return std::vector<std::uint8_t>{};

  const fs::path joined = body_cache_dir_ / *path;
  const auto target = readable_in_cache(body_cache_dir_, joined);
  if (!target) {
    return utils::fail(utils::ProxyError::body_file_read_failed("Failed to read body file " + joined.string() +
                                                                ": path is outside the body cache"));
  }
  auto bytes = read_whole_file(*target);
  if (!bytes) {
    return utils::fail(utils::ProxyError::body_file_read_failed("Failed to read body file " + joined.string() + ": " +
                                                                utils::errno_text(bytes.error())));
  }
  return std::move(*bytes);
}

std::uint64_t SessionRepository::cleanup_body_cache(std::uint64_t max_age_secs) const {
  const std::int64_t now = now_secs();
  // A cutoff before the epoch: no file can be older.
  if (max_age_secs > static_cast<std::uint64_t>(now)) return 0;
  const std::int64_t cutoff = now - static_cast<std::int64_t>(max_age_secs);
  std::uint64_t attempted = 0;
  for_each_body_file(body_cache_dir_, [&](int dir_fd, const char* name, const struct stat& st) {
    if (st.st_mtime < 0 || st.st_mtime >= cutoff) return;
    (void)::unlinkat(dir_fd, name, 0);
    ++attempted;
  });
  return attempted;
}

std::optional<fs::path> SessionRepository::body_file_in_cache(const fs::path& path) const {
  return readable_in_cache(body_cache_dir_, path);
}

void SessionRepository::clear_body_cache() const {
  for_each_body_file(body_cache_dir_,
                     [](int dir_fd, const char* name, const struct stat&) { (void)::unlinkat(dir_fd, name, 0); });
}

std::uint64_t SessionRepository::sweep_orphan_body_files(std::chrono::seconds min_age) const {
  const std::int64_t cutoff = now_secs() - min_age.count();
  std::vector<std::string> candidates;
  for_each_body_file(body_cache_dir_, [&](int, const char* name, const struct stat& st) {
    if (st.st_mtime < cutoff) candidates.emplace_back(name);
  });
  const std::vector<std::string> unremoved = unremoved_body_files(body_cache_dir_);
  if (candidates.empty() && unremoved.empty()) return 0;

  // Every name a row gives, by its last component: a file that any row might
  // mean stays.
  std::unordered_set<std::string> named;
  {
    auto lease = pool_->get();
    if (!lease) return 0;
    auto st = (*lease)->prepare(
        "SELECT \"sessions\".\"request_body_path\", \"sessions\".\"response_body_path\" FROM \"sessions\" WHERE "
        "\"sessions\".\"request_body_path\" IS NOT NULL OR \"sessions\".\"response_body_path\" IS NOT NULL");
    if (!st) return 0;
    for (;;) {
      auto step = st->step();
      if (!step) return 0;
      if (!*step) break;
      for (int col = 0; col < 2; ++col) {
        if (auto text = st->column_optional_text(col)) named.insert(fs::path(*text).filename().string());
      }
    }
  }

  // The files of deleted rows an earlier clear had no time for, whatever their age.
  std::vector<BodyRefs> gone;
  for (const std::string& stored : unremoved) {
    if (!named.contains(fs::path(stored).filename().string())) gone.push_back(BodyRefs{stored, std::nullopt});
  }
  remove_body_files(body_cache_dir_, gone);
  forget_unremoved_body_files(body_cache_dir_);
  std::uint64_t removed = gone.size();

  const int dir_fd = ::open(body_cache_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return removed;
  for (const auto& name : candidates) {
    if (named.contains(name)) continue;
    // Checked again: the file may have changed since the listing.
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_mtime >= cutoff) {
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  ::close(dir_fd);
  return removed;
}

}  // namespace vantrel::storage
