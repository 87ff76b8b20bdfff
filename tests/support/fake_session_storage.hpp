#pragma once
// An in-memory SessionStorage for tests of the code above the session store:
// finished sessions saved are kept as they were handed over (the snapshot is
// what a row's columns are bound from; the columns themselves are storage's),
// records stored kept by id with the user's marks beside them, listed newest first
// (ties: the later saved first) in pages of 200 unless the filter says
// otherwise, bodies served from memory or from their files. Any operation can
// be made to fail on its next call. Statistics are empty. Thread-safe; derive
// from it to change one operation (say, delete a session right after listing).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_storage.hpp"

namespace vantrel::testing_support {

// The twenty-two operations, in the interface's order.
enum class SessionOp : std::uint8_t {
  SaveSession,
  GetSession,
  GetSessions,
  StoreSession,
  DeleteSession,
  ListSessions,
  ForEachSession,
  ForEachSessionSummary,
  GetDomainStats,
  GetProcessStats,
  GetDeviceStats,
  GetMatchedRuleStats,
  GetDnsSourceStats,
  GetSessionBody,
  UpdateSession,
  ClearSessions,
  ClearUnsavedSessions,
  ListSessionConnectionIds,
  ListUnsavedSessionConnectionIds,
  ClearAllSessionRecords,
  CleanupBodyCache,
  ClearBodyCache,
};

class FakeSessionStorage : public core::SessionStorage {
 public:
  // The next call of `op` fails with `error` (calls queue up one failure each);
  // cleanup_body_cache and clear_body_cache cannot fail and ignore this.
  void fail_next(SessionOp op, utils::ProxyError error);
  // How many times `op` was called, failed calls included.
  std::size_t calls(SessionOp op) const;
  // The session saved last under the id, as it was handed over, without
  // counting a call.
  std::optional<core::SessionData> written(std::string_view id) const;
  // The stored record and marks, without counting a call.
  std::optional<core::SessionRecord> record(std::string_view id) const;
  std::optional<core::SessionUpdate> marks(std::string_view id) const;
  // Sessions saved and records stored.
  std::size_t size() const;

  utils::Result<void> save_session(const core::SessionData& session) const override;
  utils::Result<std::optional<core::SessionRecord>> get_session(std::string_view id) const override;
  utils::Result<std::vector<core::SessionRecord>> get_sessions(std::string_view connection_id) const override;
  utils::Result<void> store_session(const core::SessionRecord& record) const override;
  utils::Result<void> delete_session(std::string_view id) const override;
  // Honours page, page_size, sort_order (on created_at), method, status_code,
  // is_pinned, is_important, time_range (seconds) and domain (a substring of the
  // URL, ASCII letters in either case; no LIKE wildcards). sort_by is ignored.
  utils::Result<core::SessionListResponse> list_sessions(
      const std::optional<core::SessionFilter>& filter) const override;
  // Over the records as they are when the walk starts (created_at, then the
  // order of the first save); the visitor runs without the fake's lock, so it
  // may call the store.
  utils::Result<void> for_each_session(utils::FunctionRef<bool(const core::SessionRecord&)> visit) const override;
  utils::Result<void> for_each_session_summary(
      utils::FunctionRef<bool(const core::SessionSummary&)> visit) const override;
  utils::Result<std::vector<core::StatItem>> get_domain_stats() const override;
  utils::Result<std::vector<core::StatItem>> get_process_stats() const override;
  utils::Result<std::vector<core::StatItem>> get_device_stats() const override;
  utils::Result<std::vector<core::StatItem>> get_matched_rule_stats() const override;
  utils::Result<std::vector<core::StatItem>> get_dns_source_stats() const override;
  utils::Result<std::vector<std::uint8_t>> get_session_body(std::string_view id, core::BodyType type) const override;
  utils::Result<void> update_session(std::string_view id, core::SessionUpdate update) const override;
  utils::Result<void> clear_sessions() const override;
  utils::Result<std::uint64_t> clear_unsaved_sessions() const override;
  utils::Result<std::vector<std::string>> list_session_connection_ids() const override;
  utils::Result<std::vector<std::string>> list_unsaved_session_connection_ids() const override;
  utils::Result<std::uint64_t> clear_all_session_records() const override;
  // Removes nothing: 0.
  std::uint64_t cleanup_body_cache(std::uint64_t max_age_secs) const override;
  void clear_body_cache() const override;

  // The list row of a record with its marks, as the store would list it.
  static core::SessionSummary summary_of(const core::SessionRecord& record, const core::SessionUpdate& marks);

 private:
  struct Entry {
    core::SessionRecord record;
    core::SessionUpdate marks;
    std::uint64_t saved = 0;  // order of the first save, for ties in the listing
  };

  // Counts the call; the queued failure, if any. Takes the lock itself.
  std::optional<utils::ProxyError> begin(SessionOp op) const;
  utils::Result<void> save(const core::SessionRecord& record) const;
  static bool unsaved(const Entry& e);
  // The entries oldest first, copied.
  std::vector<Entry> oldest_first() const;

  mutable std::mutex mutex_;
  mutable std::map<std::string, Entry, std::less<>> sessions_;
  mutable std::map<std::string, core::SessionData, std::less<>> written_;
  mutable std::uint64_t next_saved_ = 0;
  mutable std::map<SessionOp, std::deque<utils::ProxyError>> failures_;
  mutable std::map<SessionOp, std::size_t> calls_;
};

// A finished session as the recorder hands it to a store: ids, protocol, a
// start time and a frozen timer (DNS 3 ms, TCP 7 ms, 120 ms in all), nothing
// exchanged.
inline core::SessionData finished_session(std::string id = "SES1") {
  core::SessionData s;
  s.session_id = std::move(id);
  s.connection_id = "CON1";
  s.protocol = "HTTP/1.1";
  s.created_at = 1'700'000'000'123;
  s.timing_collector.emplace();
  s.timing_collector->record_dns_tcp(3, 7);
  s.timing_collector->set_total(120);
  return s;
}

// A session deleted between the listing and its fetch: every listing deletes
// `doomed` once it has been made.
class ListThenDelete : public FakeSessionStorage {
 public:
  std::string doomed;
  utils::Result<core::SessionListResponse> list_sessions(const std::optional<core::SessionFilter>& f) const override {
    auto listing = FakeSessionStorage::list_sessions(f);
    if (listing) (void)delete_session(doomed);
    return listing;
  }
};

}  // namespace vantrel::testing_support
