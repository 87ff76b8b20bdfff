#include "storage/connection_repo.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "storage/stored_json.hpp"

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
constexpr std::string_view kSelectIds = R"(SELECT "connections"."id" FROM "connections")";
constexpr std::string_view kCountSessions =
    R"(SELECT COUNT(*) FROM "sessions" WHERE "sessions"."connection_id" = ?)";
constexpr std::string_view kDeleteById = R"(DELETE FROM "connections" WHERE "connections"."id" = ?)";
constexpr std::string_view kSelectClosedIds =
    R"(SELECT "connections"."id" FROM "connections" WHERE "connections"."state" <> 'active')";
constexpr std::string_view kDeleteClosedById =
    R"(DELETE FROM "connections" WHERE "connections"."id" = ? AND "connections"."state" <> 'active')";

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
constexpr std::size_t kCleanupChunk = 128;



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

// The candidates' ids once each, or, with none named, the ids `select_all`
// lists (its one column).
utils::Result<std::vector<std::string>> orphan_candidates(const DbPool& pool,
                                                          std::span<const std::string> candidate_ids,
                                                          std::string_view select_all) {
  std::vector<std::string> ids;
  if (candidate_ids.empty()) {
    auto lease = checkout(*pool);
    if (!lease) return utils::fail(std::move(lease.error()));
    auto st = (*lease)->prepare_cached(select_all);
    if (!st) return utils::fail(prefixed_error(kListOrphansFailed, st.error()));
    for (;;) {
      auto row = (*st)->step();
      if (!row) return utils::fail(prefixed_error(kListOrphansFailed, row.error()));
      if (!*row) break;
      ids.push_back((*st)->column_text(0));
    }
  } else {
    std::unordered_set<std::string_view> seen;
    ids.reserve(candidate_ids.size());
    for (const auto& id : candidate_ids) {
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  return ids;
}

// Deletes, with `delete_sql` (bound to the id), every one of `ids` that no
// session refers to.
utils::Result<std::uint64_t> delete_orphans(const DbPool& pool, const std::vector<std::string>& ids,
                                            std::string_view delete_sql) {
  // One id after another, stopping at the first failure; what was deleted
  // before it stays deleted. Counting and deleting in the same job keeps a
  // session saved in between from slipping past the count.
  std::uint64_t deleted = 0;
  for (std::size_t from = 0; from < ids.size(); from += kCleanupChunk) {
    const std::size_t to = std::min(ids.size(), from + kCleanupChunk);
    // A failure keeps the deletions before it: the job reports it beside its
    // outcome, so its savepoint is released rather than rolled back.
    std::optional<ProxyError> failed;
    auto job = [&](Connection& db) -> utils::Result<void> {
      auto stopped = [&failed](ProxyError e) -> utils::Result<void> {
        failed = std::move(e);
        return {};
      };
      for (std::size_t i = from; i < to; ++i) {
        const std::string& id = ids[i];
        const auto count_failed = [&](const ProxyError& e) {
          return ProxyError::database_error("Failed to count session references for connection " + id + ": " +
                                            e.text());
        };
        const auto delete_failed = [&](const ProxyError& e) {
          return ProxyError::database_error("Failed to delete orphan connection " + id + ": " + e.text());
        };
        std::int64_t references = 0;
        {
          auto count = db.prepare_cached(kCountSessions);
          if (!count) return stopped(count_failed(count.error()));
          if (auto r = (*count)->bind(1, std::string_view(id)); !r) return stopped(count_failed(r.error()));
          auto row = (*count)->step();
          if (!row) return stopped(count_failed(row.error()));
          if (*row) references = (*count)->column_int64(0);
        }
        if (references != 0) continue;
        auto del = db.prepare_cached(delete_sql);
        if (!del) return stopped(delete_failed(del.error()));
        if (auto r = (*del)->bind(1, std::string_view(id)); !r) return stopped(delete_failed(r.error()));
        if (auto r = (*del)->run(); !r) return stopped(delete_failed(r.error()));
        deleted += static_cast<std::uint64_t>(db.changes());
      }
      return {};
    };
    // A failed commit names the chunk's first candidate.
    const std::string prefix = "Failed to delete orphan connection " + ids[from] + ": ";
    if (auto r = pool->writes().run(prefix, job); !r) return utils::fail(std::move(r.error()));
    if (failed) return utils::fail(std::move(*failed));
  }
  return deleted;
}

}  // namespace

utils::Result<std::uint64_t> ConnectionRepository::cleanup_orphan_connections(
    std::span<const std::string> candidate_ids) const {
  auto ids = orphan_candidates(pool_, candidate_ids, kSelectIds);
  if (!ids) return utils::fail(std::move(ids.error()));
  return delete_orphans(pool_, *ids, kDeleteById);
}

utils::Result<std::uint64_t> ConnectionRepository::cleanup_closed_orphan_connections(
    std::span<const std::string> candidate_ids) const {
  auto ids = orphan_candidates(pool_, candidate_ids, kSelectClosedIds);
  if (!ids) return utils::fail(std::move(ids.error()));
  // The state is checked again where the row goes.
  return delete_orphans(pool_, *ids, kDeleteClosedById);
}

}  // namespace vantrel::storage
