#include "core/hooks/data_store.hpp"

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

void SessionDataStore::insert_connection(ConnectionData record) {
  // What leaves the map is freed after the lock is released.
  std::vector<ConnectionData> graveyard;
  std::optional<Eviction> eviction;
  std::string key = record.id;
  {
    std::unique_lock lock(connections_mutex_);
    if (connection_records_.size() >= kEvictThreshold) eviction = evict_completed(graveyard);
    auto it = connection_records_.find(key);
    if (it != connection_records_.end()) {
      unindex_sessions(it->second);
      graveyard.push_back(std::exchange(it->second, std::move(record)));
    } else {
      it = connection_records_.emplace(std::move(key), std::move(record)).first;
    }
    index_sessions(it->second);
  }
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
  using Iter = TextMap<ConnectionData>::iterator;
  std::vector<std::pair<Iter, std::uint64_t>> completed;
  for (auto it = connection_records_.begin(); it != connection_records_.end(); ++it) {
    if (it->second.closed_at) completed.emplace_back(it, *it->second.closed_at);
  }
  const std::size_t total = connection_records_.size();
  if (completed.empty()) return {.removed = 0, .remaining = total, .none_completed = true};

  std::stable_sort(completed.begin(), completed.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::size_t over = total > kEvictTarget ? total - kEvictTarget : 0;
  const std::size_t count = std::min(completed.size(), over);
  graveyard.reserve(graveyard.size() + count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const Iter it = completed[i].first;
    unindex_sessions(it->second);
    graveyard.push_back(std::move(it->second));
    connection_records_.erase(it);
  }
  return {.removed = count, .remaining = connection_records_.size(), .none_completed = false};
}

std::optional<ConnectionData> SessionDataStore::lookup_connection(std::string_view connection_id) const {
  std::shared_lock lock(connections_mutex_);
  const auto it = connection_records_.find(connection_id);
  if (it == connection_records_.end()) return std::nullopt;
  return it->second;
}

bool SessionDataStore::read_connection(std::string_view connection_id,
                                       const std::function<void(const ConnectionData&)>& read) const {
  std::shared_lock lock(connections_mutex_);
  const auto it = connection_records_.find(connection_id);
  if (it == connection_records_.end()) return false;
  read(it->second);
  return true;
}

TextSet SessionDataStore::connection_session_ids(std::string_view connection_id) const {
  TextSet ids;
  std::shared_lock lock(connections_mutex_);
  const auto it = connection_records_.find(connection_id);
  if (it == connection_records_.end()) return ids;
  ids.reserve(it->second.session_records.size());
  for (const auto& entry : it->second.session_records) ids.insert(entry.first);
  return ids;
}

bool SessionDataStore::modify_connection(std::string_view connection_id,
                                         const std::function<void(ConnectionData&)>& change) {
  std::unique_lock lock(connections_mutex_);
  const auto it = connection_records_.find(connection_id);
  if (it == connection_records_.end()) return false;
  change(it->second);
  return true;
}

std::optional<ConnectionData> SessionDataStore::remove_connection(std::string_view connection_id) {
  TextMap<ConnectionData>::node_type node;
  {
    std::unique_lock lock(connections_mutex_);
    const auto it = connection_records_.find(connection_id);
    if (it == connection_records_.end()) return std::nullopt;
    unindex_sessions(it->second);
    node = connection_records_.extract(it);
  }
  return std::move(node.mapped());
}

std::size_t SessionDataStore::connection_count() const {
  std::shared_lock lock(connections_mutex_);
  return connection_records_.size();
}

// ---- sessions ---------------------------------------------------------------

void SessionDataStore::index_sessions(const ConnectionData& record) {
  for (const auto& entry : record.session_records) {
    const auto [it, inserted] = session_index_.try_emplace(entry.first, record.id);
    if (!inserted) it->second = record.id;
  }
}

void SessionDataStore::unindex_sessions(const ConnectionData& record) {
  for (const auto& entry : record.session_records) {
    const auto it = session_index_.find(entry.first);
    // A later insert under another connection owns the entry now.
    if (it != session_index_.end() && it->second == record.id) session_index_.erase(it);
  }
}

const SessionData* SessionDataStore::find_session(std::string_view session_id, const ConnectionData** owner) const {
  const auto entry = session_index_.find(session_id);
  if (entry == session_index_.end()) return nullptr;
  const auto record = connection_records_.find(entry->second);
  if (record == connection_records_.end()) return nullptr;
  const auto session = record->second.session_records.find(session_id);
  if (session == record->second.session_records.end()) return nullptr;
  if (owner != nullptr) *owner = &record->second;
  return &session->second;
}

SessionData* SessionDataStore::find_session(std::string_view session_id) {
  return const_cast<SessionData*>(std::as_const(*this).find_session(session_id));
}

void SessionDataStore::insert_session(std::string_view connection_id, std::string session_id, SessionData session) {
  // The index entry is built before the lock; a replaced session is swapped
  // into `session` and freed after the lock is released.
  std::string index_key = session_id;
  std::string index_value(connection_id);
  std::unique_lock lock(connections_mutex_);
  const auto record = connection_records_.find(connection_id);
  if (record == connection_records_.end()) return;
  auto& sessions = record->second.session_records;
  if (const auto existing = sessions.find(session_id); existing != sessions.end()) {
    std::swap(existing->second, session);
  } else {
    sessions.emplace(std::move(session_id), std::move(session));
  }
  const auto [entry, inserted] = session_index_.try_emplace(std::move(index_key), std::move(index_value));
  // Latest insert wins when the id is already held under another connection.
  if (!inserted && entry->second != connection_id) entry->second = std::string(connection_id);
}

std::optional<SessionData> SessionDataStore::lookup_session(std::string_view session_id) const {
  std::shared_lock lock(connections_mutex_);
  const SessionData* session = find_session(session_id);
  if (session == nullptr) return std::nullopt;
  return *session;
}

std::optional<std::pair<std::string, SessionData>> SessionDataStore::lookup_session_with_connection(
    std::string_view session_id) const {
  std::shared_lock lock(connections_mutex_);
  const ConnectionData* owner = nullptr;
  const SessionData* session = find_session(session_id, &owner);
  if (session == nullptr) return std::nullopt;
  return std::pair<std::string, SessionData>(owner->id, *session);
}

bool SessionDataStore::read_session(std::string_view session_id,
                                    const std::function<void(const SessionData&)>& read) const {
  std::shared_lock lock(connections_mutex_);
  const SessionData* session = find_session(session_id);
  if (session == nullptr) return false;
  read(*session);
  return true;
}

bool SessionDataStore::modify_session(std::string_view session_id, const std::function<void(SessionData&)>& change) {
  std::unique_lock lock(connections_mutex_);
  SessionData* session = find_session(session_id);
  if (session == nullptr) return false;
  change(*session);
  return true;
}

// ---- claimed parent sessions -------------------------------------------------

void SessionDataStore::claim_parent_session(std::string_view session_id) {
  std::string id(session_id);
  std::unique_lock lock(claimed_mutex_);
  claimed_parent_sessions_.insert(std::move(id));
}

bool SessionDataStore::is_parent_claimed(std::string_view session_id) const {
  std::shared_lock lock(claimed_mutex_);
  return claimed_parent_sessions_.contains(session_id);
}

bool SessionDataStore::try_claim_parent_session(std::string_view session_id) {
  std::string id(session_id);
  std::unique_lock lock(claimed_mutex_);
  return claimed_parent_sessions_.insert(std::move(id)).second;
}

void SessionDataStore::release_session_ids(const TextSet& session_ids) {
  if (session_ids.empty()) return;
  std::unique_lock lock(claimed_mutex_);
  for (const auto& id : session_ids) {
    if (const auto it = claimed_parent_sessions_.find(id); it != claimed_parent_sessions_.end()) {
      claimed_parent_sessions_.erase(it);
    }
  }
}

}  // namespace vantrel::core::hooks
