// The in-memory state of the session recorder: one record per open client
// connection, the aggregated sessions inside it, and the set of parent session
// ids a later session has taken over as its own id. Nothing here touches the
// disk. Every operation takes its lock, does its work without waiting for
// anything else and releases the lock before it returns, so no lock is ever
// held across a suspension; the critical sections are short, which is why
// plain shared mutexes serve here. A session id maps to its connection through
// an index, so no operation scans every connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/hook_records.hpp"
#include "core/session_data.hpp"
#include "platform/process_lookup.hpp"

namespace vantrel::core::hooks {

// Heterogeneous lookup by string_view in the maps below.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// One client connection as the recorder knows it.
struct ConnectionData {
  std::string id;
  // "1.2.3.4:5" or "[::1]:5".
  std::string client_addr;
  std::string protocol;
  std::string proxy_protocol;
  std::uint64_t created_at = 0;  // Unix ms
  // Set only on a record that already left the store (at close).
  std::optional<std::uint64_t> closed_at;
  std::optional<ProcessInfo> client_process_info;
  std::optional<CloseReason> close_reason;
  std::optional<std::string> close_reason_message;
  TextMap<SessionData> session_records;

  static ConnectionData make(std::string id, std::string client_addr, std::string protocol,
                             std::string proxy_protocol, std::uint64_t created_at,
                             std::optional<ProcessInfo> client_process_info);
};

class SessionDataStore {
 public:
  // Eviction of completed records starts at this many records and cuts down
  // towards kEvictTarget.
  static constexpr std::size_t kEvictThreshold = 900;
  static constexpr std::size_t kEvictTarget = 500;

  SessionDataStore() = default;
  SessionDataStore(const SessionDataStore&) = delete;
  SessionDataStore& operator=(const SessionDataStore&) = delete;

  // Runs the eviction check, then stores the record, replacing (with its
  // sessions) one stored under the same id.
  void insert_connection(ConnectionData record);
  // A full copy, its sessions included.
  std::optional<ConnectionData> lookup_connection(std::string_view connection_id) const;
  // Runs `read` on the stored record under the read lock; false when absent.
  // `read` must not wait for anything.
  bool read_connection(std::string_view connection_id, const std::function<void(const ConnectionData&)>& read) const;
  // Copies of the record's session ids; empty when the record is absent.
  TextSet connection_session_ids(std::string_view connection_id) const;
  // Applies `change` to the stored record under the write lock; false when
  // absent. `change` must not wait for anything, and may change the sessions
  // in `session_records` in place but must not add, remove or re-key them
  // (that goes through insert_session, which keeps the session index).
  bool modify_connection(std::string_view connection_id, const std::function<void(ConnectionData&)>& change);
  // Stores the session in the connection's record, replacing an earlier one
  // with that id; discarded when the connection is not in the store. Session
  // ids are unique in practice; should one be inserted under a second
  // connection, the latest insert wins: lookups by session id find that one
  // (and, once its connection leaves, no longer find the earlier copy, which
  // stays in its own record until that record leaves too).
  void insert_session(std::string_view connection_id, std::string session_id, SessionData session);
  std::optional<SessionData> lookup_session(std::string_view session_id) const;
  // The owning connection's id with a full copy of the session.
  std::optional<std::pair<std::string, SessionData>> lookup_session_with_connection(
      std::string_view session_id) const;
  // Runs `read` on the stored session under the read lock; false when absent.
  bool read_session(std::string_view session_id, const std::function<void(const SessionData&)>& read) const;
  // Applies `change` to the stored session under the write lock; false when
  // absent. `change` must not wait and must not change the session's id.
  bool modify_session(std::string_view session_id, const std::function<void(SessionData&)>& change);

  void claim_parent_session(std::string_view session_id);
  bool is_parent_claimed(std::string_view session_id) const;
  // The check and the claim in one step: true when this call claimed the id,
  // false when it was claimed already.
  bool try_claim_parent_session(std::string_view session_id);
  void release_session_ids(const TextSet& session_ids);

  // Moves the record out with all its sessions.
  std::optional<ConnectionData> remove_connection(std::string_view connection_id);

  std::size_t connection_count() const;

 private:
  // Drops the index entries of `record`'s sessions that still point at it.
  void unindex_sessions(const ConnectionData& record);
  // Points the index at `record` for each of its sessions.
  void index_sessions(const ConnectionData& record);
  // The stored session with that id, through the index; null when absent.
  // Callers hold connections_mutex_ (either mode).
  const SessionData* find_session(std::string_view session_id, const ConnectionData** owner = nullptr) const;
  SessionData* find_session(std::string_view session_id);

  struct Eviction {
    std::size_t removed = 0;
    std::size_t remaining = 0;
    bool none_completed = false;
  };
  // Removes the completed records, earliest close first, down towards
  // kEvictTarget; the removed records go to `graveyard` so they are freed
  // after the lock is released. Called with connections_mutex_ held for writing.
  Eviction evict_completed(std::vector<ConnectionData>& graveyard);

  mutable std::shared_mutex connections_mutex_;
  TextMap<ConnectionData> connection_records_;
  // Session id -> id of the connection whose record holds it; kept exact under
  // connections_mutex_ by every operation that adds or removes sessions.
  TextMap<std::string> session_index_;

  mutable std::shared_mutex claimed_mutex_;
  TextSet claimed_parent_sessions_;
};

}  // namespace vantrel::core::hooks
