#include "support/fake_session_storage.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "utils/io_error.hpp"

namespace vantrel::testing_support {
namespace {

using utils::ProxyError;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return it != haystack.end() || needle.empty();
}

bool empty_or_none(const std::optional<std::string>& s) { return !s || s->empty(); }

// The body parts of a list row: the inline bytes, the file's name, the type text.
template <class Info>
void fill_body(Info& info, const core::BodyStorage& body) {
  if (const auto* mem = std::get_if<core::body_storage::Memory>(&body)) {
    info.body_type = "memory";
    info.body = mem->bytes;
  } else if (const auto* file = std::get_if<core::body_storage::File>(&body)) {
    info.body_type = "file";
    info.body_storage = file->path.filename().string();
  } else {
    info.body_type = "none";
  }
}

}  // namespace

void FakeSessionStorage::fail_next(SessionOp op, ProxyError error) {
  std::lock_guard lock(mutex_);
  failures_[op].push_back(std::move(error));
}

std::size_t FakeSessionStorage::calls(SessionOp op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::optional<core::SessionData> FakeSessionStorage::written(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = written_.find(id);
  if (it == written_.end()) return std::nullopt;
  return it->second;
}

std::optional<core::SessionRecord> FakeSessionStorage::record(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.record;
}

std::optional<core::SessionUpdate> FakeSessionStorage::marks(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.marks;
}

std::size_t FakeSessionStorage::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size() + written_.size();
}

std::optional<ProxyError> FakeSessionStorage::begin(SessionOp op) const {
  std::lock_guard lock(mutex_);
  ++calls_[op];
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  ProxyError error = std::move(it->second.front());
  it->second.pop_front();
  return error;
}

bool FakeSessionStorage::unsaved(const Entry& e) {
  return !e.marks.is_important.value_or(false) && empty_or_none(e.marks.note) && empty_or_none(e.marks.colors);
}

utils::Result<void> FakeSessionStorage::save(const core::SessionRecord& record) const {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = sessions_.try_emplace(record.id);
  it->second.record = record;
  if (inserted) it->second.saved = next_saved_++;
  return {};
}

utils::Result<void> FakeSessionStorage::save_session(const core::SessionData& session) const {
  if (auto e = begin(SessionOp::SaveSession)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  written_.insert_or_assign(session.session_id, session);
  return {};
}

utils::Result<void> FakeSessionStorage::store_session(const core::SessionRecord& record) const {
  if (auto e = begin(SessionOp::StoreSession)) return std::unexpected(std::move(*e));
  return save(record);
}

utils::Result<std::optional<core::SessionRecord>> FakeSessionStorage::get_session(std::string_view id) const {
  if (auto e = begin(SessionOp::GetSession)) return std::unexpected(std::move(*e));
  return record(id);
}

utils::Result<std::vector<core::SessionRecord>> FakeSessionStorage::get_sessions(
    std::string_view connection_id) const {
  if (auto e = begin(SessionOp::GetSessions)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  std::vector<const Entry*> found;
  for (const auto& [id, entry] : sessions_) {
    if (entry.record.connection_id == connection_id) found.push_back(&entry);
  }
  std::stable_sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) {
    return a->record.created_at != b->record.created_at ? a->record.created_at < b->record.created_at
                                                        : a->saved < b->saved;
  });
  std::vector<core::SessionRecord> out;
  for (const Entry* e : found) out.push_back(e->record);
  return out;
}

utils::Result<void> FakeSessionStorage::delete_session(std::string_view id) const {
  if (auto e = begin(SessionOp::DeleteSession)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
  return {};
}

utils::Result<core::SessionListResponse> FakeSessionStorage::list_sessions(
    const std::optional<core::SessionFilter>& filter) const {
  if (auto e = begin(SessionOp::ListSessions)) return std::unexpected(std::move(*e));
  const core::SessionFilter f = filter.value_or(core::SessionFilter{});
  auto matches = [&f](const Entry& e) {
    const auto& r = e.record;
    if (f.domain && !contains_ignore_ascii_case(r.url, *f.domain)) return false;
    if (f.method && r.method != *f.method) return false;
    if (f.status_code && r.status_code != *f.status_code) return false;
    if (f.time_range) {
      const std::uint64_t secs = r.created_at / 1000;
      if (secs < (*f.time_range)[0] || secs > (*f.time_range)[1]) return false;
    }
    if (f.is_pinned && e.marks.is_pinned.value_or(false) != *f.is_pinned) return false;
    if (f.is_important && e.marks.is_important.value_or(false) != *f.is_important) return false;
    return true;
  };
  std::string order = f.sort_order.value_or("desc");
  std::transform(order.begin(), order.end(), order.begin(), ascii_lower);
  const bool ascending = order == "asc";

  core::SessionListResponse out;
  out.page = f.page.value_or(core::kDefaultPage);
  out.page_size = f.page_size.value_or(core::kDefaultPageSize);

  std::lock_guard lock(mutex_);
  std::vector<const Entry*> rows;
  for (const auto& [id, entry] : sessions_) {
    if (matches(entry)) rows.push_back(&entry);
  }
  std::sort(rows.begin(), rows.end(), [ascending](const Entry* a, const Entry* b) {
    const auto ka = std::pair(a->record.created_at, a->saved);
    const auto kb = std::pair(b->record.created_at, b->saved);
    return ascending ? ka < kb : kb < ka;
  });
  out.total = rows.size();
  // Page 0 reads as page 1, as the store's offset arithmetic has it.
  const std::uint64_t first = out.page == 0 ? 0 : (out.page - 1) * out.page_size;
  for (std::uint64_t i = first; i < rows.size() && i - first < out.page_size; ++i) {
    out.sessions.push_back(summary_of(rows[i]->record, rows[i]->marks));
  }
  return out;
}

std::vector<FakeSessionStorage::Entry> FakeSessionStorage::oldest_first() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> rows;
  rows.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_) rows.push_back(entry);
  std::sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.record.created_at, a.saved) < std::pair(b.record.created_at, b.saved);
  });
  return rows;
}

utils::Result<void> FakeSessionStorage::for_each_session(
    utils::FunctionRef<bool(const core::SessionRecord&)> visit) const {
  if (auto e = begin(SessionOp::ForEachSession)) return std::unexpected(std::move(*e));
  for (const Entry& entry : oldest_first()) {
    if (!visit(entry.record)) break;
  }
  return {};
}

utils::Result<void> FakeSessionStorage::for_each_session_summary(
    utils::FunctionRef<bool(const core::SessionSummary&)> visit) const {
  if (auto e = begin(SessionOp::ForEachSessionSummary)) return std::unexpected(std::move(*e));
  for (const Entry& entry : oldest_first()) {
    if (!visit(summary_of(entry.record, entry.marks))) break;
  }
  return {};
}

utils::Result<std::vector<core::StatItem>> FakeSessionStorage::get_domain_stats() const {
  if (auto e = begin(SessionOp::GetDomainStats)) return std::unexpected(std::move(*e));
  return std::vector<core::StatItem>{};
}
utils::Result<std::vector<core::StatItem>> FakeSessionStorage::get_process_stats() const {
  if (auto e = begin(SessionOp::GetProcessStats)) return std::unexpected(std::move(*e));
  return std::vector<core::StatItem>{};
}
utils::Result<std::vector<core::StatItem>> FakeSessionStorage::get_device_stats() const {
  if (auto e = begin(SessionOp::GetDeviceStats)) return std::unexpected(std::move(*e));
  return std::vector<core::StatItem>{};
}
utils::Result<std::vector<core::StatItem>> FakeSessionStorage::get_matched_rule_stats() const {
  if (auto e = begin(SessionOp::GetMatchedRuleStats)) return std::unexpected(std::move(*e));
  return std::vector<core::StatItem>{};
}
utils::Result<std::vector<core::StatItem>> FakeSessionStorage::get_dns_source_stats() const {
  if (auto e = begin(SessionOp::GetDnsSourceStats)) return std::unexpected(std::move(*e));
  return std::vector<core::StatItem>{};
}

utils::Result<std::vector<std::uint8_t>> FakeSessionStorage::get_session_body(std::string_view id,
                                                                              core::BodyType type) const {
  if (auto e = begin(SessionOp::GetSessionBody)) return std::unexpected(std::move(*e));
  auto found = record(id);
  if (!found) return std::unexpected(ProxyError::database_error("Session not found: Record not found"));
  const core::BodyStorage& body = type == core::BodyType::Request ? found->request_body : found->response_body;
  if (const auto* mem = std::get_if<core::body_storage::Memory>(&body)) return mem->bytes;
  if (const auto* file = std::get_if<core::body_storage::File>(&body)) {
    std::ifstream in(file->path, std::ios::binary);
    if (!in) {
      const int err = errno;
      return std::unexpected(ProxyError::body_file_read_failed(
          fmt::format("Failed to read body file {}: {}", file->path.string(), utils::errno_text(err))));
    }
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return std::vector<std::uint8_t>{};
}

utils::Result<void> FakeSessionStorage::update_session(std::string_view id, core::SessionUpdate update) const {
  if (auto e = begin(SessionOp::UpdateSession)) return std::unexpected(std::move(*e));
  if (!update.is_pinned && !update.is_important && !update.note && !update.colors) {
    return std::unexpected(ProxyError::database_error(
        "Failed to update session: There are no changes to save. This query cannot be built"));
  }
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {};
  auto& marks = it->second.marks;
  if (update.is_pinned) marks.is_pinned = update.is_pinned;
  if (update.is_important) marks.is_important = update.is_important;
  if (update.note) marks.note = std::move(update.note);
  if (update.colors) marks.colors = std::move(update.colors);
  return {};
}

utils::Result<void> FakeSessionStorage::clear_sessions() const {
  if (auto e = begin(SessionOp::ClearSessions)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  sessions_.clear();
  return {};
}

utils::Result<std::uint64_t> FakeSessionStorage::clear_unsaved_sessions() const {
  if (auto e = begin(SessionOp::ClearUnsavedSessions)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  return std::erase_if(sessions_, [](const auto& kv) { return unsaved(kv.second); });
}

utils::Result<std::vector<std::string>> FakeSessionStorage::list_session_connection_ids() const {
  if (auto e = begin(SessionOp::ListSessionConnectionIds)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  std::set<std::string> ids;
  for (const auto& [id, entry] : sessions_) ids.insert(entry.record.connection_id);
  return std::vector<std::string>(ids.begin(), ids.end());
}

utils::Result<std::vector<std::string>> FakeSessionStorage::list_unsaved_session_connection_ids() const {
  if (auto e = begin(SessionOp::ListUnsavedSessionConnectionIds)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  std::set<std::string> ids;
  for (const auto& [id, entry] : sessions_) {
    if (unsaved(entry)) ids.insert(entry.record.connection_id);
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

utils::Result<std::uint64_t> FakeSessionStorage::clear_all_session_records() const {
  if (auto e = begin(SessionOp::ClearAllSessionRecords)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  const std::uint64_t n = sessions_.size();
  sessions_.clear();
  return n;
}

std::uint64_t FakeSessionStorage::cleanup_body_cache(std::uint64_t) const {
  (void)begin(SessionOp::CleanupBodyCache);
  return 0;
}

void FakeSessionStorage::clear_body_cache() const { (void)begin(SessionOp::ClearBodyCache); }

core::SessionSummary FakeSessionStorage::summary_of(const core::SessionRecord& r, const core::SessionUpdate& marks) {
  core::SessionSummary s;
  s.id = r.id;
  s.connection_id = r.connection_id;
  s.protocol = r.protocol;
  s.method = r.method;
  s.url = r.url;
  s.domain = r.domain.value_or("");
  s.status_code = r.status_code;
  s.state = std::string(core::session_state_text(r.state));
  s.proxy_protocol = r.proxy_protocol.value_or("");
  s.error = r.error;
  s.error_msg = r.error_msg;
  s.created_at = r.created_at;
  s.completed_at = r.completed_at;
  s.timing = r.timing;
  s.client_ip = r.client_ip;
  s.client_port = r.client_port;
  s.process_id = r.process_id;
  s.process_name = r.process_name;
  s.process_icon_path = r.process_icon_path;
  s.downstream_proxy_ip = r.downstream_proxy_ip;
  s.downstream_proxy_port = r.downstream_proxy_port;
  s.server_ip = r.server_ip;
  s.server_port = r.server_port;
  s.dns_source = r.dns_source;
  s.matched_rules = r.matched_rules;
  s.user_agent = r.user_agent;
  s.tls_info = r.tls_info;

  s.request.method = r.method;
  s.request.url = r.url;
  s.request.headers = r.request_headers;
  s.request.body_size = r.request_body_size;
  s.request.body_truncated = r.request_body_truncated;
  fill_body(s.request, r.request_body);

  s.response.status_code = r.status_code;
  s.response.status_message = r.status_message;
  s.response.headers = r.response_headers;
  s.response.set_cookies = r.response_set_cookies;
  s.response.body_size = r.response_body_size;
  s.response.body_truncated = r.response_body_truncated;
  s.response.response_cancelled = r.response_cancelled;
  fill_body(s.response, r.response_body);
  if (auto reason = core::parse_ssl_intercept_reason(r.response_ssl_reason)) {
    core::ResponseSslInfo ssl;
    ssl.encrypted = true;
    ssl.reason = reason;
    if (!s.domain.empty()) ssl.domain = s.domain;
    ssl.client_ip = r.client_ip;
    ssl.client_scope = core::parse_ssl_client_scope(r.response_ssl_client_scope);
    s.response.ssl = std::move(ssl);
  }

  s.resource_type = r.resource_type;
  s.is_pinned = marks.is_pinned.value_or(false);
  s.is_important = marks.is_important.value_or(false);
  s.note = marks.note;
  s.colors = marks.colors;
  return s;
}

}  // namespace vantrel::testing_support
