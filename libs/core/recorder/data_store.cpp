#include "core/recorder/data_store.hpp"

#include <algorithm>
#include <mutex>

#include "utils/log.hpp"

namespace vantrel::core::hooks {

namespace {

const std::shared_ptr<spdlog::logger>& store_log() {
  static const auto log = utils::log::logger("vantrel_core::layer::hooks::data_store");
  return log;
}

}  // namespace

ConnectionData ConnectionData::make(std::string id, std::string client_addr, std::string protocol,
                                    std::string proxy_protocol, std::uint64_t created_at,
                                    std::optional<ProcessInfo> client_process_info) {
  ConnectionData record;
  record.id = std::move(id);
  record.client_addr = std::move(client_addr);
  record.protocol = std::move(protocol);
  record.proxy_protocol = std::move(proxy_protocol);
  record.created_at = created_at;
  record.client_process_info = std::move(client_process_info);
  return record;
}

// ---- connections ------------------------------------------------------------

struct SessionDataStore::Slot {
  explicit Slot(ConnectionData record) : data(std::move(record)) {}
  std::mutex mutex;
  ConnectionData data;
  bool removed = false;
};

namespace {

std::vector<std::string> session_ids_of(const ConnectionData& record) {
  std::vector<std::string> ids;
  ids.reserve(record.session_records.size());
  for (const auto& entry : record.session_records) ids.push_back(entry.first);
  return ids;
}

}  // namespace

ConnectionData SessionDataStore::retire(Slot& slot, std::vector<std::string>& session_ids) {
  std::lock_guard lock(slot.mutex);
  slot.removed = true;
  session_ids = session_ids_of(slot.data);
  return std::move(slot.data);
}

void SessionDataStore::index_sessions(const SlotPtr& slot, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    IndexShard& shard = index_shard(id);
    std::unique_lock index_lock(shard.mutex);
    // Only while the record is still in the store, so no entry outlives it.
    std::lock_guard slot_lock(slot->mutex);
    if (slot->removed) return;
    shard.owners.insert_or_assign(id, slot);
  }
}

void SessionDataStore::unindex_sessions(const Slot* slot, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    SlotPtr released;  // freed after the lock
    IndexShard& shard = index_shard(id);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.owners.find(id);
    // A later insert under another connection owns the entry now.
    if (it == shard.owners.end() || it->second.get() != slot) continue;
    released = std::move(it->second);
    shard.owners.erase(it);
  }
}

SessionDataStore::SlotPtr SessionDataStore::find_slot(std::string_view connection_id) const {
  const ConnectionShard& shard = connection_shard(connection_id);
  std::shared_lock lock(shard.mutex);
  const auto it = shard.records.find(connection_id);
  if (it == shard.records.end()) return nullptr;
  return it->second;
}

void SessionDataStore::insert_connection(ConnectionData record) {
  // What leaves the store is freed after the locks are released.
  std::vector<ConnectionData> graveyard;
  std::optional<Eviction> eviction;
  if (connection_count_.load(std::memory_order_relaxed) >= kEvictThreshold) eviction = evict_completed(graveyard);

  std::vector<std::string> ids = session_ids_of(record);
  std::string key = record.id;
  if (record.closed_at) completed_count_.fetch_add(1, std::memory_order_relaxed);
  auto slot = std::make_shared<Slot>(std::move(record));
  SlotPtr replaced;
  {
    ConnectionShard& shard = connection_shard(key);
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.records.try_emplace(std::move(key), slot);
    if (inserted) {
      connection_count_.fetch_add(1, std::memory_order_relaxed);
    } else {
      replaced = std::exchange(it->second, slot);
    }
  }
  if (replaced) {
    std::vector<std::string> old_ids;
    graveyard.push_back(retire(*replaced, old_ids));
    if (graveyard.back().closed_at) completed_count_.fetch_sub(1, std::memory_order_relaxed);
    unindex_sessions(replaced.get(), old_ids);
  }
  index_sessions(slot, ids);

  if (!eviction) return;
  if (eviction->none_completed) {
    VANTREL_LOG_WARN(store_log(), "SessionDataStore: {} connections in memory but none are completed - cannot evict",
                     eviction->remaining);
  } else {
    VANTREL_LOG_INFO(store_log(), "SessionDataStore: Cleaned up {} completed connections, {} remaining",
                     eviction->removed, eviction->remaining);
  }
}

SessionDataStore::Eviction SessionDataStore::evict_completed(std::vector<ConnectionData>& graveyard) {
  // Records close only once they left the store, so this is the usual answer:
  // found without walking every record with every shard held, which on each
  // accept of thousands of open connections would take the whole store's time.
  if (completed_count_.load(std::memory_order_relaxed) == 0) {
    return {.removed = 0, .remaining = connection_count_.load(std::memory_order_relaxed), .none_completed = true};
  }
  std::lock_guard one_at_a_time(eviction_mutex_);
  // Every shard is held while the victims are chosen and taken out, so the
  // count and the choice see one state of the store (this runs rarely).
  std::vector<std::unique_lock<std::shared_mutex>> locks;
  locks.reserve(kShards);
  for (ConnectionShard& shard : connection_shards_) locks.emplace_back(shard.mutex);

  struct Candidate {
    ConnectionShard* shard;
    TextMap<SlotPtr>::iterator it;
    std::uint64_t closed_at;
  };
  std::vector<Candidate> completed;
  std::size_t total = 0;
  for (ConnectionShard& shard : connection_shards_) {
    total += shard.records.size();
    for (auto it = shard.records.begin(); it != shard.records.end(); ++it) {
      std::lock_guard slot_lock(it->second->mutex);
      if (it->second->data.closed_at) completed.push_back(Candidate{&shard, it, *it->second->data.closed_at});
    }
  }
  if (completed.empty()) return {.removed = 0, .remaining = total, .none_completed = true};

  std::stable_sort(completed.begin(), completed.end(),
                   [](const Candidate& a, const Candidate& b) { return a.closed_at < b.closed_at; });
  const std::size_t over = total > kEvictTarget ? total - kEvictTarget : 0;
  const std::size_t count = std::min(completed.size(), over);
  std::vector<SlotPtr> victims;
  victims.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    victims.push_back(std::move(completed[i].it->second));
    completed[i].shard->records.erase(completed[i].it);
  }
  connection_count_.fetch_sub(count, std::memory_order_relaxed);
  locks.clear();

  graveyard.reserve(graveyard.size() + count + 1);
  for (const SlotPtr& victim : victims) {
    std::vector<std::string> ids;
    graveyard.push_back(retire(*victim, ids));
    // As retired: a change made since the choice is counted already.
    if (graveyard.back().closed_at) completed_count_.fetch_sub(1, std::memory_order_relaxed);
    unindex_sessions(victim.get(), ids);
  }
  return {.removed = count, .remaining = total - count, .none_completed = false};
}

std::optional<ConnectionData> SessionDataStore::lookup_connection(std::string_view connection_id) const {
  std::optional<ConnectionData> copy;
  read_connection(connection_id, [&copy](const ConnectionData& record) { copy = record; });
  return copy;
}

bool SessionDataStore::read_connection(std::string_view connection_id,
                                       utils::FunctionRef<void(const ConnectionData&)> read) const {
  const SlotPtr slot = find_slot(connection_id);
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  if (slot->removed) return false;
  read(slot->data);
  return true;
}

TextSet SessionDataStore::connection_session_ids(std::string_view connection_id) const {
  TextSet ids;
  read_connection(connection_id, [&ids](const ConnectionData& record) {
    ids.reserve(record.session_records.size());
    for (const auto& entry : record.session_records) ids.insert(entry.first);
  });
  return ids;
}

bool SessionDataStore::modify_connection(std::string_view connection_id,
                                         utils::FunctionRef<void(ConnectionData&)> change) {
  const SlotPtr slot = find_slot(connection_id);
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  if (slot->removed) return false;
  const bool was_completed = slot->data.closed_at.has_value();
  change(slot->data);
  if (slot->data.closed_at.has_value() != was_completed) {
    if (was_completed) completed_count_.fetch_sub(1, std::memory_order_relaxed);
    else completed_count_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

std::optional<ConnectionData> SessionDataStore::remove_connection(std::string_view connection_id) {
  SlotPtr slot;
  {
    ConnectionShard& shard = connection_shard(connection_id);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.records.find(connection_id);
    if (it == shard.records.end()) return std::nullopt;
    slot = std::move(it->second);
    shard.records.erase(it);
    connection_count_.fetch_sub(1, std::memory_order_relaxed);
  }
  std::vector<std::string> ids;
  ConnectionData record = retire(*slot, ids);
  if (record.closed_at) completed_count_.fetch_sub(1, std::memory_order_relaxed);
  unindex_sessions(slot.get(), ids);
  return record;
}

std::size_t SessionDataStore::connection_count() const { return connection_count_.load(std::memory_order_relaxed); }

std::vector<std::string> SessionDataStore::connection_ids() const {
  std::vector<std::string> ids;
  ids.reserve(connection_count());
  for (const ConnectionShard& shard : connection_shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& entry : shard.records) ids.push_back(entry.first);
  }
  return ids;
}

// ---- sessions ---------------------------------------------------------------

bool SessionDataStore::visit_session(std::string_view session_id,
                                     utils::FunctionRef<void(SessionData&, const ConnectionData&)> visit) const {
  const IndexShard& shard = index_shard(session_id);
  std::shared_lock index_lock(shard.mutex);
  const auto entry = shard.owners.find(session_id);
  if (entry == shard.owners.end()) return false;
  Slot& slot = *entry->second;
  std::lock_guard slot_lock(slot.mutex);
  if (slot.removed) return false;
  const auto session = slot.data.session_records.find(session_id);
  if (session == slot.data.session_records.end()) return false;
  visit(session->second, slot.data);
  return true;
}

void SessionDataStore::insert_session(std::string_view connection_id, std::string session_id, SessionData session) {
  const SlotPtr slot = find_slot(connection_id);
  if (slot) insert_into(slot, std::move(session_id), std::move(session));
}

void SessionDataStore::insert_session(SessionData session) {
  const SlotPtr slot = find_slot(session.connection_id);
  if (!slot) return;
  std::string key = session.session_id;
  insert_into(slot, std::move(key), std::move(session));
}

void SessionDataStore::insert_into(const SlotPtr& slot, std::string session_id, SessionData session) {
  // The index entry is made before the locks; a replaced session is swapped
  // into `session` and freed after they are released.
  std::string index_key = session_id;
  IndexShard& shard = index_shard(index_key);
  std::unique_lock index_lock(shard.mutex);
  std::lock_guard slot_lock(slot->mutex);
  if (slot->removed) return;
  auto& sessions = slot->data.session_records;
  if (const auto existing = sessions.find(session_id); existing != sessions.end()) {
    std::swap(existing->second, session);
  } else {
    sessions.emplace(std::move(session_id), std::move(session));
  }
  // Latest insert wins when the id is already held under another connection.
  shard.owners.insert_or_assign(std::move(index_key), slot);
}

std::optional<SessionData> SessionDataStore::lookup_session(std::string_view session_id) const {
  std::optional<SessionData> copy;
  visit_session(session_id, [&copy](SessionData& session, const ConnectionData&) { copy = session; });
  return copy;
}

std::optional<std::pair<std::string, SessionData>> SessionDataStore::lookup_session_with_connection(
    std::string_view session_id) const {
  std::optional<std::pair<std::string, SessionData>> copy;
  visit_session(session_id, [&copy](SessionData& session, const ConnectionData& owner) {
    copy.emplace(owner.id, session);
  });
  return copy;
}

bool SessionDataStore::read_session(std::string_view session_id,
                                    utils::FunctionRef<void(const SessionData&)> read) const {
  return visit_session(session_id, [&read](SessionData& session, const ConnectionData&) { read(session); });
}

bool SessionDataStore::modify_session(std::string_view session_id, utils::FunctionRef<void(SessionData&)> change) {
  return visit_session(session_id, [&change](SessionData& session, const ConnectionData&) { change(session); });
}

bool SessionDataStore::remove_session(std::string_view session_id) {
  // Freed after the locks are released.
  SlotPtr owner;
  std::optional<SessionData> removed;
  IndexShard& shard = index_shard(session_id);
  std::unique_lock index_lock(shard.mutex);
  const auto entry = shard.owners.find(session_id);
  if (entry == shard.owners.end()) return false;
  owner = std::move(entry->second);
  shard.owners.erase(entry);
  std::lock_guard slot_lock(owner->mutex);
  if (owner->removed) return false;
  auto& sessions = owner->data.session_records;
  const auto session = sessions.find(session_id);
  if (session == sessions.end()) return false;
  removed.emplace(std::move(session->second));
  sessions.erase(session);
  return true;
}

// ---- claimed parent sessions -------------------------------------------------

void SessionDataStore::claim_parent_session(std::string_view session_id) {
  (void)try_claim_parent_session(session_id);
}

bool SessionDataStore::is_parent_claimed(std::string_view session_id) const {
  ClaimShard& shard = claim_shard(session_id);
  std::lock_guard lock(shard.mutex);
  return shard.ids.contains(session_id);
}

bool SessionDataStore::try_claim_parent_session(std::string_view session_id) {
  std::string id(session_id);
  ClaimShard& shard = claim_shard(session_id);
  std::lock_guard lock(shard.mutex);
  return shard.ids.insert(std::move(id)).second;
}

void SessionDataStore::release_session_ids(const TextSet& session_ids) {
  for (const auto& id : session_ids) {
    ClaimShard& shard = claim_shard(id);
    std::lock_guard lock(shard.mutex);
    if (const auto it = shard.ids.find(id); it != shard.ids.end()) shard.ids.erase(it);
  }
}

}  // namespace vantrel::core::hooks
