#include "storage/connection_repo.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "storage/stored_json.hpp"
#include "storage/table_rebuild.hpp"

namespace vantrel::storage {

namespace {

using utils::ProxyError;

// The ten columns in table order; every select reads them by these positions.
#define VANTREL_CONNECTION_COLUMNS                                                                        \
  R"("connections"."id", "connections"."client_addr", "connections"."server_addr", "connections"."protocol", )" \
  R"("connections"."state", "connections"."created_at", "connections"."closed_at", )"                       \
  R"("connections"."client_process_info", "connections"."close_reason", "connections"."close_reason_message")"

constexpr std::string_view kSelectById =
    "SELECT " VANTREL_CONNECTION_COLUMNS R"( FROM "connections" WHERE "connections"."id" = ? LIMIT ?)";
constexpr std::string_view kSelectByState = "SELECT " VANTREL_CONNECTION_COLUMNS
    R"( FROM "connections" WHERE "connections"."state" = ? ORDER BY "connections"."created_at" DESC)";
constexpr std::string_view kSelectAll =
    "SELECT " VANTREL_CONNECTION_COLUMNS R"( FROM "connections" ORDER BY "connections"."created_at" DESC)";
#undef VANTREL_CONNECTION_COLUMNS

// Every column is in the list, absent values bound as NULL: the nullable ones
// default to NULL, so this is the row an insert leaving them out would give.
// A later save keeps id, client address, protocol, creation time and process.
// An active row never replaces a completed one: a write made while the
// connection was open that lands after its close write changes nothing.
constexpr std::string_view kUpsert =
    R"(INSERT INTO "connections" ("id", "client_addr", "server_addr", "protocol", "state", "created_at", )"
    R"("closed_at", "client_process_info", "close_reason", "close_reason_message") )"
    R"(VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT ("id") DO UPDATE SET "state" = "excluded"."state", )"
    R"("closed_at" = "excluded"."closed_at", "close_reason" = "excluded"."close_reason", )"
    R"("close_reason_message" = "excluded"."close_reason_message", "server_addr" = "excluded"."server_addr" )"
    R"(WHERE "connections"."state" <> 'completed' OR "excluded"."state" = 'completed')";
constexpr std::string_view kUpdateState = R"(UPDATE "connections" SET "state" = ? WHERE "connections"."id" = ?)";
constexpr std::string_view kClose =
    R"(UPDATE "connections" SET "state" = ?, "closed_at" = ?, "close_reason" = ?, "close_reason_message" = ? )"
    R"(WHERE "connections"."id" = ?)";
constexpr std::string_view kUpdateServerAddr =
    R"(UPDATE "connections" SET "server_addr" = ? WHERE "connections"."id" = ?)";
constexpr std::string_view kSaveFailed = "Failed to save connection: ";
constexpr std::string_view kFindFailed = "Failed to find connection: ";
constexpr std::string_view kUpdateStateFailed = "Failed to update connection state: ";
constexpr std::string_view kCloseFailed = "Failed to close connection: ";
constexpr std::string_view kListActiveFailed = "Failed to list active connections: ";
constexpr std::string_view kUpdateServerAddrFailed = "Failed to update server addr: ";
constexpr std::string_view kListFailed = "Failed to list connections: ";
constexpr std::string_view kListOrphansFailed = "Failed to list connections for orphan cleanup: ";

// Candidates examined per write job: the group commit lets other writers in
// between chunks of a long clean-up.
constexpr std::size_t kCleanupChunk = 512;

template <class... Args>
utils::Result<void> bind_all(Statement& st, const Args&... args) {
  int index = 0;
  utils::Result<void> r;
  ((r = r ? st.bind(++index, args) : r), ...);
  return r;
}

// Records keep milliseconds, the table whole seconds (the fraction dropped).
std::int64_t to_seconds(std::int64_t ms) { return ms / 1000; }
std::int64_t to_millis(std::int64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::clamp(seconds, -kMax, kMax) * 1000;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only the addresses can make a row unreadable; bad JSON and an unknown state
// read as none and Active.
utils::Result<core::Connection> read_row(const Statement& st) {
  core::Connection c;
  c.id = st.column_text(0);
  auto client = core::parse_socket_addr(st.column_text(1));
  if (!client) return utils::fail(ProxyError::internal("Invalid client addr: " + client.error()));
  c.client_addr = std::move(*client);
  if (!st.is_null(2)) {
    auto server = core::parse_socket_addr(st.column_text(2));
    if (!server) return utils::fail(ProxyError::internal("Invalid server addr: " + server.error()));
    c.server_addr = std::move(*server);
  }
  c.protocol = st.column_text(3);
  c.state = core::parse_stored_state(st.column_text(4)).value_or(core::ConnectionState::Active);
  c.created_at = to_millis(st.column_int64(5));
  if (!st.is_null(6)) c.closed_at = to_millis(st.column_int64(6));
  if (auto process = decode_process_info(st.column_text(7))) c.client_process_info = std::move(*process);
  if (!st.is_null(8)) {
    if (auto reason = decode_close_reason(st.column_text(8))) c.close_reason = std::move(*reason);
  }
  c.close_reason_message = st.column_optional_text(9);
  return c;
}

// Steps `st` to its end; the first row that does not read fails the whole list.
utils::Result<std::vector<core::Connection>> read_rows(Statement& st, std::string_view failure_prefix) {
  std::vector<core::Connection> out;
  for (;;) {
    auto row = st.step();
    if (!row) return utils::fail(prefixed_error(failure_prefix, row.error()));
    if (!*row) return out;
    auto c = read_row(st);
    if (!c) return utils::fail(std::move(c.error()));
    out.push_back(std::move(*c));
  }
}

utils::Result<std::vector<core::Connection>> list_where_state(const DbPool& pool, std::optional<std::string_view> state,
                                                              std::string_view failure_prefix) {
  auto lease = checkout(*pool);
  if (!lease) return utils::fail(std::move(lease.error()));
  auto st = (*lease)->prepare_cached(state ? kSelectByState : kSelectAll);
  if (!st) return utils::fail(prefixed_error(failure_prefix, st.error()));
  if (state) {
    if (auto r = (*st)->bind(1, *state); !r) return utils::fail(prefixed_error(failure_prefix, r.error()));
  }
  return read_rows(**st, failure_prefix);
}

// One statement with its parameters on the writer's connection.
template <class... Args>
utils::Result<void> run_statement(Connection& db, std::string_view sql, std::string_view failure_prefix,
                                  const Args&... args) {
  auto st = db.prepare_cached(sql);
  if (!st) return utils::fail(prefixed_error(failure_prefix, st.error()));
  if (auto r = bind_all(**st, args...); !r) return utils::fail(prefixed_error(failure_prefix, r.error()));
  if (auto r = (*st)->run(); !r) return utils::fail(prefixed_error(failure_prefix, r.error()));
  return {};
}

// Runs one UPDATE of an existing row through the writer; no row is no error.
template <class... Args>
utils::Result<void> run_update(const DbPool& pool, std::string_view sql, std::string_view failure_prefix,
                               const Args&... args) {
  auto job = [&](Connection& db) { return run_statement(db, sql, failure_prefix, args...); };
  return pool->writes().run(failure_prefix, job);
}

// The upsert of one connection's row.
utils::Result<void> upsert_connection(Connection& db, const core::Connection& connection) {
  std::optional<std::string> server_addr;
  if (connection.server_addr) server_addr = connection.server_addr->to_string();
  std::optional<std::int64_t> closed_at;
  if (connection.closed_at) closed_at = to_seconds(*connection.closed_at);
  std::optional<std::string> close_reason;
  if (connection.close_reason) close_reason = encode_close_reason(*connection.close_reason);
  return run_statement(db, kUpsert, kSaveFailed, connection.id, connection.client_addr.to_string(), server_addr,
                       connection.protocol, core::stored_state_text(connection.state),
                       to_seconds(connection.created_at), closed_at, encode_process_info(connection.client_process_info),
                       close_reason, connection.close_reason_message);
}

// A connection's row queued behind the caller.
class QueuedConnectionSave final : public WriteRequest {
 public:
  QueuedConnectionSave(core::Connection connection, core::WriteOutcome done)
      : connection_(std::move(connection)), done_(std::move(done)) {}
  utils::Result<void> run(Connection& db) override { return upsert_connection(db, connection_); }
  void finish(utils::Result<void> outcome) noexcept override {
    if (done_) done_(std::move(outcome));
  }
  std::string_view failure_prefix() const noexcept override { return kSaveFailed; }

 private:
  core::Connection connection_;
  core::WriteOutcome done_;
};

}  // namespace

std::shared_ptr<ConnectionRepository> ConnectionRepository::create(DbPool pool) {
  return std::make_shared<ConnectionRepository>(std::move(pool));
}

ConnectionRepository::ConnectionRepository(DbPool pool) : pool_(std::move(pool)) {}

utils::Result<void> ConnectionRepository::save_connection(const core::Connection& connection) const {
  auto job = [&connection](Connection& db) { return upsert_connection(db, connection); };
  return pool_->writes().run(kSaveFailed, job);
}

std::unique_ptr<WriteRequest> ConnectionRepository::save_request(core::Connection connection,
                                                                 core::WriteOutcome done) {
  return std::make_unique<QueuedConnectionSave>(std::move(connection), std::move(done));
}

utils::Result<std::optional<core::Connection>> ConnectionRepository::get_connection(std::string_view id) const {
  auto lease = checkout(*pool_);
  if (!lease) return utils::fail(std::move(lease.error()));
  auto st = (*lease)->prepare_cached(kSelectById);
  if (!st) return utils::fail(prefixed_error(kFindFailed, st.error()));
  if (auto r = bind_all(**st, id, std::int64_t{1}); !r) return utils::fail(prefixed_error(kFindFailed, r.error()));
  auto rows = read_rows(**st, kFindFailed);
  if (!rows) return utils::fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<core::Connection>{};
  return std::optional<core::Connection>{std::move(rows->front())};
}

utils::Result<void> ConnectionRepository::update_connection_state(std::string_view id,
                                                                  core::ConnectionState state) const {
  return run_update(pool_, kUpdateState, kUpdateStateFailed, core::stored_state_text(state), id);
}

utils::Result<void> ConnectionRepository::close_connection(std::string_view id,
                                                           const std::optional<core::CloseReason>& reason,
                                                           const std::optional<std::string>& message) const {
  std::optional<std::string> reason_text;
  if (reason) reason_text = encode_close_reason(*reason);
  return run_update(pool_, kClose, kCloseFailed, core::stored_state_text(core::ConnectionState::Completed),
                    now_seconds(), reason_text, message, id);
}

utils::Result<std::vector<core::Connection>> ConnectionRepository::list_active_connections() const {
  return list_where_state(pool_, core::stored_state_text(core::ConnectionState::Active), kListActiveFailed);
}

utils::Result<void> ConnectionRepository::update_server_addr(std::string_view id, const core::SocketAddr& addr) const {
  return run_update(pool_, kUpdateServerAddr, kUpdateServerAddrFailed, addr.to_string(), id);
}

utils::Result<std::vector<core::Connection>> ConnectionRepository::list_connections() const {
  return list_where_state(pool_, std::nullopt, kListFailed);
}

namespace {

// Which rows a clean-up looks at: every connection, or the closed ones only
// (a connection still open keeps its row for the sessions it goes on to carry).
std::string candidate_condition(bool closed_only) {
  return closed_only ? R"("connections"."state" <> 'active')" : "1";
}

constexpr std::string_view kUnreferenced =
    R"(NOT EXISTS (SELECT 1 FROM "sessions" WHERE "sessions"."connection_id" = "connections"."id"))";

ProxyError count_failed(std::string_view id, const ProxyError& e) {
  return ProxyError::database_error("Failed to count session references for connection " + std::string(id) + ": " +
                                    e.text());
}
ProxyError delete_failed(std::string_view id, const ProxyError& e) {
  return ProxyError::database_error("Failed to delete orphan connection " + std::string(id) + ": " + e.text());
}

std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

template <class Ids>
utils::Result<void> bind_ids(Statement& st, const Ids& ids) {
  int index = 0;
  for (const auto& id : ids) {
    if (auto r = st.bind(++index, std::string_view(id)); !r) return r;
  }
  return {};
}

// Deletes, a chunk of ids per write job, every one of `ids` that no session
// refers to (and, with `closed_only`, that is not open). Stops at the first
// failure; what was deleted before it stays deleted. Looking for references and
// deleting in the same job keeps a session saved in between from slipping past.
utils::Result<std::uint64_t> delete_orphans(const DbPool& pool, const std::vector<std::string>& ids,
                                            bool closed_only) {
  std::uint64_t deleted = 0;
  for (std::size_t from = 0; from < ids.size(); from += kCleanupChunk) {
    const std::span<const std::string> chunk(ids.data() + from, std::min(ids.size(), from + kCleanupChunk) - from);
    auto job = [&](Connection& db) -> utils::Result<void> {
      std::unordered_set<std::string> referenced;
      {
        auto st = db.prepare(R"(SELECT DISTINCT "sessions"."connection_id" FROM "sessions" )"
                             R"(WHERE "sessions"."connection_id" IN ()" +
                             placeholders(chunk.size()) + ")");
        if (!st) return utils::fail(count_failed(chunk.front(), st.error()));
        if (auto r = bind_ids(*st, chunk); !r) return utils::fail(count_failed(chunk.front(), r.error()));
        for (;;) {
          auto row = st->step();
          if (!row) return utils::fail(count_failed(chunk.front(), row.error()));
          if (!*row) break;
          referenced.insert(st->column_text(0));
        }
      }
      std::vector<std::string_view> orphans;
      for (const auto& id : chunk) {
        if (!referenced.contains(id)) orphans.push_back(id);
      }
      if (orphans.empty()) return {};
      std::string sql = R"(DELETE FROM "connections" WHERE "connections"."id" IN ()" + placeholders(orphans.size()) + ")";
      if (closed_only) sql += " AND " + candidate_condition(true);
      auto st = db.prepare(sql);
      if (!st) return utils::fail(delete_failed(orphans.front(), st.error()));
      if (auto r = bind_ids(*st, orphans); !r) return utils::fail(delete_failed(orphans.front(), r.error()));
      if (auto r = st->run(); !r) return utils::fail(delete_failed(orphans.front(), r.error()));
      deleted += static_cast<std::uint64_t>(db.changes());
      return {};
    };
    // A failed commit names the chunk's first candidate.
    const std::string prefix = "Failed to delete orphan connection " + chunk.front() + ": ";
    if (auto r = pool->writes().run(prefix, job); !r) return utils::fail(std::move(r.error()));
  }
  return deleted;
}

// The connections a clean-up of every stored one looks at, and how many of
// them no session refers to.
struct Census {
  std::uint64_t rows = 0;
  std::uint64_t candidates = 0;
  std::string first;  // a candidate's id, for the failures' texts
  std::uint64_t orphans = 0;
};

// The connections that sessions name, found from the sessions' side: after
// the exit's deletion there are few sessions and many connections, and
// looking each connection up among the sessions reads the whole table.
constexpr std::string_view kReferenced =
    R"("connections"."id" IN (SELECT "sessions"."connection_id" FROM "sessions"))";

utils::Result<Census> take_census(Connection& db, bool closed_only) {
  Census census;
  const std::string condition = candidate_condition(closed_only);
  auto count = [&](const std::string& sql) -> utils::Result<std::uint64_t> {
    auto st = db.prepare(sql);
    if (!st) return utils::fail(std::move(st.error()));
    auto row = st->step();
    if (!row) return utils::fail(std::move(row.error()));
    return *row ? static_cast<std::uint64_t>(st->column_int64(0)) : 0;
  };
  {
    auto st = db.prepare(R"(SELECT COUNT(*), (SELECT "connections"."id" FROM "connections" WHERE )" + condition +
                         R"( LIMIT 1) FROM "connections")");
    if (!st) return utils::fail(prefixed_error(kListOrphansFailed, st.error()));
    auto row = st->step();
    if (!row) return utils::fail(prefixed_error(kListOrphansFailed, row.error()));
    if (!*row) return census;
    census.rows = static_cast<std::uint64_t>(st->column_int64(0));
    census.first = st->column_text(1);
  }
  if (closed_only) {
    auto candidates = count(R"(SELECT COUNT(*) FROM "connections" WHERE )" + condition);
    if (!candidates) return utils::fail(prefixed_error(kListOrphansFailed, candidates.error()));
    census.candidates = *candidates;
  } else {
    census.candidates = census.rows;
  }
  if (census.candidates == 0) return census;
  // A candidate is an orphan unless a session names it.
  auto named = count(R"(SELECT COUNT(*) FROM "connections" WHERE )" + condition + " AND " + std::string(kReferenced));
  if (!named) return utils::fail(count_failed(census.first, named.error()));
  census.orphans = census.candidates - std::min(census.candidates, *named);
  return census;
}

utils::Result<std::vector<std::string>> list_orphans(Connection& db, const Census& census, bool closed_only) {
  auto st = db.prepare(R"(SELECT "connections"."id" FROM "connections" WHERE )" + candidate_condition(closed_only) +
                       " AND " + std::string(kUnreferenced));
  if (!st) return utils::fail(count_failed(census.first, st.error()));
  std::vector<std::string> ids;
  ids.reserve(census.orphans);
  for (;;) {
    auto row = st->step();
    if (!row) return utils::fail(count_failed(census.first, row.error()));
    if (!*row) return ids;
    ids.push_back(st->column_text(0));
  }
}

// When most rows go, the table made anew with the rows that stay, in one
// transaction of its own on the writer's connection; the rows deleted so.
// None (with nothing changed, and `census` taken) when few go, or the table
// cannot be made again so (a schema this build does not know how to make).
utils::Result<std::optional<std::uint64_t>> rebuild_without_orphans(const DbPool& pool, bool closed_only,
                                                                    Census& census) {
  std::optional<std::uint64_t> deleted;
  std::optional<ProxyError> failed;
  auto job = [&](Connection& db) -> utils::Result<void> {
    // Off, or dropping the table the sessions' foreign key names would delete
    // its rows one by one, looking each up among the sessions, which is what
    // the rebuild is there to avoid; the rows it keeps are all those the
    // sessions name. It changes only outside a transaction.
    const detail::PragmaSet keys(db, "foreign_keys", "OFF");
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return utils::fail(prefixed_error(kListOrphansFailed, r.error()));
    auto taken = take_census(db, closed_only);
    if (!taken) {
      failed = std::move(taken.error());
      (void)db.exec("ROLLBACK");
      return {};
    }
    census = std::move(*taken);
    // Rebuilding costs what stays, twice over; deleting, every row that goes.
    if (census.orphans == 0 || (census.rows - census.orphans) * 2 > census.orphans) {
      (void)db.exec("ROLLBACK");
      return {};
    }
    // What stays: every connection a session names and, of the others,
    // those that are no candidates (open ones), in their order in the table.
    auto keep = [&](const std::string& kept) {
      const std::string others = closed_only ? R"( OR "connections"."state" = 'active')" : "";
      return db.exec("INSERT INTO " + kept + R"( SELECT * FROM "connections" WHERE )" + std::string(kReferenced) +
                     others + R"( ORDER BY "connections".rowid)");
    };
    auto kept = detail::rebuild_table(db, "connections", keep);
    if (kept) {
      if (auto r = db.exec("COMMIT"); r) {
        deleted = census.rows - *kept;
        return {};
      }
    }
    if (!db.autocommit()) (void)db.exec("ROLLBACK");
    return {};
  };
  if (auto r = pool->writes().run_alone(job); !r) return utils::fail(std::move(r.error()));
  if (failed) return utils::fail(std::move(*failed));
  return deleted;
}

utils::Result<std::uint64_t> cleanup_orphans(const DbPool& pool, std::span<const std::string> candidate_ids,
                                             bool closed_only) {
  std::vector<std::string> ids;
  if (candidate_ids.empty()) {
    Census census;
    auto rebuilt = rebuild_without_orphans(pool, closed_only, census);
    if (!rebuilt) return utils::fail(std::move(rebuilt.error()));
    if (*rebuilt) return **rebuilt;
    if (census.orphans == 0) return std::uint64_t{0};
    auto lease = checkout(*pool);
    if (!lease) return utils::fail(std::move(lease.error()));
    auto listed = list_orphans(**lease, census, closed_only);
    if (!listed) return utils::fail(std::move(listed.error()));
    ids = std::move(*listed);
  } else {
    std::unordered_set<std::string_view> seen;
    ids.reserve(candidate_ids.size());
    for (const auto& id : candidate_ids) {
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  return delete_orphans(pool, ids, closed_only);
}

}  // namespace

utils::Result<std::uint64_t> ConnectionRepository::cleanup_orphan_connections(
    std::span<const std::string> candidate_ids) const {
  return cleanup_orphans(pool_, candidate_ids, false);
}

utils::Result<std::uint64_t> ConnectionRepository::cleanup_closed_orphan_connections(
    std::span<const std::string> candidate_ids) const {
  return cleanup_orphans(pool_, candidate_ids, true);
}

}  // namespace vantrel::storage
