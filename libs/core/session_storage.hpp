// The two stores the capture and the commands keep sessions and connections in.
// Core defines them; the storage library implements them on SQLite, and the
// program hands every user a shared handle at start-up. Every operation is
// synchronous and may block on the database or the file system: callers on the
// asynchronous runtime run them on the blocking pool. Failures are values: one
// ProxyError whose text names the failed step and ends with the underlying
// error's own text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_records.hpp"
#include "core/session.hpp"
#include "core/session_data.hpp"
#include "core/session_record.hpp"
#include "utils/error.hpp"
#include "utils/function_ref.hpp"

namespace vantrel::core {

class SessionStorage {
 public:
  virtual ~SessionStorage() = default;

  // Inserts the finished session's row, its columns bound from the session
  // itself, or updates the capture columns of an existing row while keeping
  // the user's marks.
  virtual utils::Result<void> save_session(const SessionData& session) const = 0;
  // None when no row has the id.
  virtual utils::Result<std::optional<SessionRecord>> get_session(std::string_view id) const = 0;
  // The sessions of one connection, oldest first.
  virtual utils::Result<std::vector<SessionRecord>> get_sessions(std::string_view connection_id) const = 0;
  // The same for a session in the form it is read back in (a copy of a stored
  // one, a fixture): its row holds what the record says.
  virtual utils::Result<void> store_session(const SessionRecord& record) const = 0;
  virtual utils::Result<void> delete_session(std::string_view id) const = 0;
  // No filter: page 1 of 200, newest first.
  virtual utils::Result<SessionListResponse> list_sessions(const std::optional<SessionFilter>& filter) const = 0;
  // Every stored session, oldest first (equal times in the order they were
  // stored), handed to `visit` one at a time from one read, so that a walk
  // over any number of sessions holds one of them at a time; `visit`
  // returning false ends the walk early.
  virtual utils::Result<void> for_each_session(utils::FunctionRef<bool(const SessionRecord&)> visit) const = 0;
  // The same walk over the list rows.
  virtual utils::Result<void> for_each_session_summary(
      utils::FunctionRef<bool(const SessionSummary&)> visit) const = 0;
  // At most 100 items each, the largest count first.
  virtual utils::Result<std::vector<StatItem>> get_domain_stats() const = 0;
  virtual utils::Result<std::vector<StatItem>> get_process_stats() const = 0;
  virtual utils::Result<std::vector<StatItem>> get_device_stats() const = 0;
  virtual utils::Result<std::vector<StatItem>> get_matched_rule_stats() const = 0;
  virtual utils::Result<std::vector<StatItem>> get_dns_source_stats() const = 0;
  // The raw bytes of one body, wherever it is kept; empty when there is none.
  virtual utils::Result<std::vector<std::uint8_t>> get_session_body(std::string_view id, BodyType type) const = 0;
  // Writes the present marks; all four absent is an error.
  virtual utils::Result<void> update_session(std::string_view id, SessionUpdate update) const = 0;
  virtual utils::Result<void> clear_sessions() const = 0;
  // Deletes the sessions the user did not keep (not important, no note, no colours).
  virtual utils::Result<std::uint64_t> clear_unsaved_sessions() const = 0;
  // clear_unsaved_sessions, with `meanwhile` run on the caller's thread once
  // the rows are gone (or their deletion failed: it gets the outcome) while
  // their body files may still be being removed; returns once those are done.
  virtual utils::Result<std::uint64_t> clear_unsaved_sessions_then(
      utils::FunctionRef<void(const utils::Result<std::uint64_t>&)> meanwhile) const {
    auto cleared = clear_unsaved_sessions();
    meanwhile(cleared);
    return cleared;
  }
  // Writes the store's log back into its file and cuts it to nothing, as the
  // exit leaves it. The space of deleted records stays in the file for the
  // next start to give back.
  virtual utils::Result<void> truncate_log() const { return {}; }
  virtual utils::Result<std::vector<std::string>> list_session_connection_ids() const = 0;
  virtual utils::Result<std::vector<std::string>> list_unsaved_session_connection_ids() const = 0;
  // clear_sessions, returning the number of rows deleted.
  virtual utils::Result<std::uint64_t> clear_all_session_records() const = 0;
  // Removes body files older than `max_age_secs`; the number of removals tried.
  virtual std::uint64_t cleanup_body_cache(std::uint64_t max_age_secs) const = 0;
  virtual void clear_body_cache() const = 0;
  // The file a stored body of file form names (the path its record gives),
  // resolved, when it lies inside the body cache; none for a path that leads
  // out of it. Nothing is read through a path that is not confirmed here.
  virtual std::optional<std::filesystem::path> body_file_in_cache(const std::filesystem::path& path) const {
    (void)path;
    return std::nullopt;
  }
};

class ConnectionStorage {
 public:
  virtual ~ConnectionStorage() = default;

  // Inserts the row, or updates state, closing time, close reason and message
  // and server address of an existing one.
  virtual utils::Result<void> save_connection(const Connection& connection) const = 0;
  virtual utils::Result<std::optional<Connection>> get_connection(std::string_view id) const = 0;
  virtual utils::Result<void> update_connection_state(std::string_view id, ConnectionState state) const = 0;
  // Marks the row completed, closed now, with the reason and message given.
  virtual utils::Result<void> close_connection(std::string_view id, const std::optional<CloseReason>& reason,
                                               const std::optional<std::string>& message) const = 0;
  // Newest first.
  virtual utils::Result<std::vector<Connection>> list_active_connections() const = 0;
  virtual utils::Result<void> update_server_addr(std::string_view id, const SocketAddr& addr) const = 0;
  // Newest first.
  virtual utils::Result<std::vector<Connection>> list_connections() const = 0;
  // Deletes the candidates that no session refers to; every stored connection
  // is a candidate when the list is empty. The number of rows deleted.
  virtual utils::Result<std::uint64_t> cleanup_orphan_connections(std::span<const std::string> candidate_ids) const = 0;
  // The same for closed connections only: a connection still open keeps its
  // record although no session of it is stored yet, so the sessions it goes
  // on to carry still have their connection.
  virtual utils::Result<std::uint64_t> cleanup_closed_orphan_connections(
      std::span<const std::string> candidate_ids) const {
    auto stored = list_connections();
    if (!stored) return utils::fail(std::move(stored.error()));
    std::vector<std::string> closed;
    for (auto& connection : *stored) {
      if (connection.state == ConnectionState::Active) continue;
      if (!candidate_ids.empty() &&
          std::find(candidate_ids.begin(), candidate_ids.end(), connection.id) == candidate_ids.end()) {
        continue;
      }
      closed.push_back(std::move(connection.id));
    }
    if (closed.empty()) return std::uint64_t{0};
    return cleanup_orphan_connections(closed);
  }
};

using SharedSessionStorage = std::shared_ptr<const SessionStorage>;
using SharedConnectionStorage = std::shared_ptr<const ConnectionStorage>;

}  // namespace vantrel::core
