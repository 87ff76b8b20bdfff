// The in-memory state of the session recorder: one record per open client
// connection, the aggregated sessions inside it, and the set of parent session
// ids a later session has taken over as its own id. Nothing here touches the
// disk. There is no lock over the whole store: each connection's record sits
// behind a lock of its own (uncontended, since one task drives a connection),
// and the maps that find a record by connection id or by session id are split
// into shards with a lock each. No lock is ever held across a suspension; the
// critical sections are short and never wait for anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/recorder/hook_records.hpp"
#include "core/session_data.hpp"
#include "platform/process_lookup.hpp"
#include "utils/function_ref.hpp"

namespace vantrel::core::hooks {

// Heterogeneous lookup by string_view in the maps below.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The end of a connection's accept that waits for its client process: held by
// the record until the first hook that needs the process settles it.
struct PendingAccept;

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
  // Set while the client's process is still being looked up; empty once the
  // accept has settled (its row queued and ConnectionAccepted published).
  std::shared_ptr<PendingAccept> pending_accept;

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
  // Runs `read` on the stored record under its lock; false when absent.
  // `read` must not wait for anything.
  bool read_connection(std::string_view connection_id, utils::FunctionRef<void(const ConnectionData&)> read) const;
  // Copies of the record's session ids; empty when the record is absent.
  TextSet connection_session_ids(std::string_view connection_id) const;
  // Applies `change` to the stored record under its lock; false when
  // absent. `change` must not wait for anything, and may change the sessions
  // in `session_records` in place but must not add, remove or re-key them
  // (that goes through insert_session, which keeps the session index).
  bool modify_connection(std::string_view connection_id, utils::FunctionRef<void(ConnectionData&)> change);
  // Stores the session in the connection's record, replacing an earlier one
  // with that id; discarded when the connection is not in the store. Session
  // ids are unique in practice; should one be inserted under a second
  // connection, the latest insert wins: lookups by session id find that one
  // (and, once its connection leaves, no longer find the earlier copy, which
  // stays in its own record until that record leaves too).
  void insert_session(std::string_view connection_id, std::string session_id, SessionData session);
  // The same under the session's own connection id and session id.
  void insert_session(SessionData session);
  std::optional<SessionData> lookup_session(std::string_view session_id) const;
  // The owning connection's id with a full copy of the session.
  std::optional<std::pair<std::string, SessionData>> lookup_session_with_connection(
      std::string_view session_id) const;
  // Runs `read` on the stored session under its record's lock; false when
  // absent. `read` must not wait for anything.
  bool read_session(std::string_view session_id, utils::FunctionRef<void(const SessionData&)> read) const;
  // Applies `change` in place to the stored session under its record's lock
  // (no copy of the session); false when absent. `change` must not wait and must not change the session's id.
  bool modify_session(std::string_view session_id, utils::FunctionRef<void(SessionData&)> change);
  // Takes the session out of its connection's record; false when absent.
  bool remove_session(std::string_view session_id);

  void claim_parent_session(std::string_view session_id);
  bool is_parent_claimed(std::string_view session_id) const;
  // The check and the claim in one step: true when this call claimed the id,
  // false when it was claimed already.
  bool try_claim_parent_session(std::string_view session_id);
  void release_session_ids(const TextSet& session_ids);

  // Moves the record out with all its sessions.
  std::optional<ConnectionData> remove_connection(std::string_view connection_id);

  std::size_t connection_count() const;
  // Copies of the ids of every stored connection, in no particular order.
  std::vector<std::string> connection_ids() const;

 private:
  // One connection's record behind its own lock; `removed` once it left the
  // store (a reader that found it through an index sees that and treats it
  // as absent).
  struct Slot;
  using SlotPtr = std::shared_ptr<Slot>;

  static constexpr std::size_t kShards = 64;
  struct alignas(64) ConnectionShard {
    mutable std::shared_mutex mutex;
    TextMap<SlotPtr> records;
  };
  // Session id -> the record that holds it. An entry is added only while its
  // record is in the store, and a record that leaves drops the entries that
  // still point at it, so the index holds no record that left.
  struct alignas(64) IndexShard {
    mutable std::shared_mutex mutex;
    TextMap<SlotPtr> owners;
  };
  struct alignas(64) ClaimShard {
    mutable std::mutex mutex;
    TextSet ids;
  };

  static std::size_t shard_of(std::string_view id) noexcept { return TextHash{}(id) % kShards; }
  ConnectionShard& connection_shard(std::string_view id) const noexcept {
    return connection_shards_[shard_of(id)];
  }
  IndexShard& index_shard(std::string_view id) const noexcept { return index_shards_[shard_of(id)]; }
  ClaimShard& claim_shard(std::string_view id) const noexcept { return claim_shards_[shard_of(id)]; }

  SlotPtr find_slot(std::string_view connection_id) const;
  void insert_into(const SlotPtr& slot, std::string session_id, SessionData session);
  // Points the index at `slot` for each of `ids`.
  void index_sessions(const SlotPtr& slot, const std::vector<std::string>& ids);
  // Drops the index entries of `ids` that still point at `slot`.
  void unindex_sessions(const Slot* slot, const std::vector<std::string>& ids);
  // Marks the slot removed and moves its record out, with its session ids.
  static ConnectionData retire(Slot& slot, std::vector<std::string>& session_ids);
  // Runs `visit` on the stored session under its record's lock; false when absent.
  bool visit_session(std::string_view session_id,
                     utils::FunctionRef<void(SessionData&, const ConnectionData&)> visit) const;

  struct Eviction {
    std::size_t removed = 0;
    std::size_t remaining = 0;
    bool none_completed = false;
  };
  // Removes the completed records, earliest close first, down towards
  // kEvictTarget; the removed records go to `graveyard` so they are freed
  // after the locks are released.
  Eviction evict_completed(std::vector<ConnectionData>& graveyard);

  mutable std::array<ConnectionShard, kShards> connection_shards_;
  mutable std::array<IndexShard, kShards> index_shards_;
  mutable std::array<ClaimShard, kShards> claim_shards_;
  std::atomic<std::size_t> connection_count_{0};
  // The records in the store whose closed_at is set: the ones eviction takes.
  std::atomic<std::size_t> completed_count_{0};
  // One eviction at a time.
  std::mutex eviction_mutex_;
};

}  // namespace vantrel::core::hooks
