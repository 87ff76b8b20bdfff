#include "api/sessions.hpp"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/body_export.hpp"
#include "core/session_record.hpp"
#include "core/session_storage.hpp"
#include "protocols/engines/http1/chunked.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::session {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::session");
  return logger;
}

std::string_view body_type_name(core::BodyType type) {
  return type == core::BodyType::Request ? "Request" : "Response";
}

// `prefix` followed by the error's display text.
std::unexpected<std::string> failed(std::string_view prefix, const utils::ProxyError& error) {
  return std::unexpected(std::string(prefix) + error.to_string());
}

// The program always hands the manager both stores; a manager built without
// them answers as a store that cannot be reached.
utils::Result<core::SharedSessionStorage> sessions_of(const core::ProxyManager& manager) {
  if (!manager.session_storage()) return utils::fail(utils::ProxyError::database_error("No session storage"));
  return manager.session_storage();
}
utils::Result<core::SharedConnectionStorage> connections_of(const core::ProxyManager& manager) {
  if (!manager.connection_storage()) return utils::fail(utils::ProxyError::database_error("No connection storage"));
  return manager.connection_storage();
}

// Runs `work` with the manager on the blocking pool while the manager's mutex
// is held, and hands back what it returns: the storage calls block, and the
// commands that use the manager run one after another.
template <class F, class R = std::invoke_result_t<F&, const core::ProxyManager&>>
utils::Awaitable<R> with_manager(std::shared_ptr<const ProxyState> state, F work) {
  auto guard = co_await state->proxy->mutex.lock();
  auto job = [manager = state->proxy->manager, work = std::move(work)]() mutable { return work(*manager); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

using StatsOperation = utils::Result<std::vector<core::StatItem>> (core::SessionStorage::*)() const;

utils::Awaitable<CommandResult<std::vector<core::StatItem>>> stats(std::shared_ptr<const ProxyState> state,
                                                                   StatsOperation operation,
                                                                   std::string_view prefix) {
  auto count = [operation, prefix](const core::ProxyManager& manager) -> CommandResult<std::vector<core::StatItem>> {
    auto sessions = sessions_of(manager);
    if (!sessions) return failed(prefix, sessions.error());
    auto items = ((**sessions).*operation)();
    if (!items) return failed(prefix, items.error());
    return std::move(*items);
  };
  co_return co_await with_manager(std::move(state), std::move(count));
}

bool holds_body(const core::BodyStorage& body) { return !std::holds_alternative<core::body_storage::None>(body); }

core::SessionDetailResponse detail_of(core::SessionRecord record) {
  core::SessionDetailResponse detail;
  detail.id = std::move(record.id);
  detail.connection_id = std::move(record.connection_id);
  detail.protocol = std::move(record.protocol);
  detail.method = std::move(record.method);
  detail.url = std::move(record.url);
  detail.status_code = record.status_code;
  detail.request_headers = std::move(record.request_headers);
  detail.response_headers = std::move(record.response_headers);
  detail.timing = record.timing;
  detail.created_at = record.created_at;
  detail.has_request_body = holds_body(record.request_body);
  detail.has_response_body = holds_body(record.response_body);
  detail.client_ip = std::move(record.client_ip);
  detail.client_port = std::move(record.client_port);
  detail.process_id = std::move(record.process_id);
  detail.process_name = std::move(record.process_name);
  detail.user_agent = std::move(record.user_agent);
  return detail;
}

// The records of closed connections that no session refers to, among
// `candidates` (all stored connections when empty).
utils::Result<std::uint64_t> remove_closed_orphans(const core::ProxyManager& manager,
                                                   std::span<const std::string> candidates) {
  auto connections = connections_of(manager);
  if (!connections) return utils::fail(std::move(connections.error()));
  return (**connections).cleanup_closed_orphan_connections(candidates);
}

// The store keeps an HTTP/1 body as it crossed, chunked framing and all; what
// a user reads, exports or decodes is the message body.
bool stored_chunked(const core::SessionRecord& record, core::BodyType type) {
  return protocols::http1::crossed_chunked(type == core::BodyType::Request ? record.request_headers
                                                                         : record.response_headers);
}

std::vector<std::uint8_t> message_body(std::vector<std::uint8_t> stored) {
  auto decoded = protocols::http1::decode_stored_chunked(stored);
  if (!decoded) return stored;
  return std::move(*decoded);
}

// A listed row's inline bodies as the interface reads them: message bodies.
template <class Part>
void show_message_body(Part& part) {
  if (part.body && !part.body->empty() && protocols::http1::crossed_chunked(part.headers)) {
    part.body = message_body(std::move(*part.body));
  }
}

}  // namespace

utils::Awaitable<CommandResult<core::SessionListResponse>> list_sessions(std::shared_ptr<const ProxyState> state,
                                                                        std::optional<core::SessionFilter> filter,
                                                                        std::optional<core::SessionQuery> query) {
  VANTREL_LOG_DEBUG(log(), "list_sessions command invoked with filter: {}",
                    filter ? "Some(" + core::debug_text(*filter) + ")" : std::string("None"));
  // The screen's questions ride on the filter (an absent one lists as none would).
  if (query) {
    if (!filter) filter.emplace();
    filter->query = std::move(query);
  }
  auto list = [filter = std::move(filter)](const core::ProxyManager& manager)
      -> CommandResult<core::SessionListResponse> {
    static constexpr std::string_view kFailed = "Failed to list sessions: ";
    auto sessions = sessions_of(manager);
    if (!sessions) return failed(kFailed, sessions.error());
    auto listed = (**sessions).list_sessions(filter);
    if (!listed) return failed(kFailed, listed.error());
    for (core::SessionSummary& summary : listed->sessions) {
      show_message_body(summary.request);
      show_message_body(summary.response);
    }
    return std::move(*listed);
  };
  co_return co_await with_manager(std::move(state), std::move(list));
}

utils::Awaitable<CommandResult<core::SessionDetailResponse>> get_session_detail(
    std::shared_ptr<const ProxyState> state, std::string session_id) {
  VANTREL_LOG_DEBUG(log(), "get_session_detail command invoked for session: {}", session_id);
  auto find = [&session_id](const core::ProxyManager& manager) -> CommandResult<core::SessionDetailResponse> {
    static constexpr std::string_view kFailed = "Failed to get session: ";
    auto sessions = sessions_of(manager);
    if (!sessions) return failed(kFailed, sessions.error());
    auto found = (**sessions).get_session(session_id);
    if (!found) return failed(kFailed, found.error());
    if (!*found) return std::unexpected("Session not found: " + session_id);
    return detail_of(std::move(**found));
  };
  co_return co_await with_manager(std::move(state), std::move(find));
}


utils::Awaitable<CommandResult<std::vector<std::uint8_t>>> get_session_body(std::shared_ptr<const ProxyState> state,
                                                                           std::string session_id,
                                                                           core::BodyType body_type) {
  VANTREL_LOG_DEBUG(log(), "get_session_body command invoked for session: {}, type: {}", session_id,
                    body_type_name(body_type));
  auto read = [&session_id, body_type](const core::ProxyManager& manager) -> CommandResult<std::vector<std::uint8_t>> {
    static constexpr std::string_view kFailed = "Failed to get session body: ";
    auto sessions = sessions_of(manager);
    if (!sessions) return failed(kFailed, sessions.error());
    auto body = (**sessions).get_session_body(session_id, body_type);
    if (!body) return failed(kFailed, body.error());
    auto found = (**sessions).get_session(session_id);
    if (found && *found && stored_chunked(**found, body_type)) return message_body(std::move(*body));
    return std::move(*body);
  };
  co_return co_await with_manager(std::move(state), std::move(read));
}

utils::Awaitable<CommandResult<std::string>> export_session_body_to_directory(std::shared_ptr<const ProxyState> state,
                                                                             std::string session_id,
                                                                             core::BodyType body_type,
                                                                             std::string target_dir) {
  VANTREL_LOG_INFO(log(), "export_session_body_to_directory command invoked for session: {}, type: {}", session_id,
                   body_type_name(body_type));
  auto save = [&](const core::ProxyManager& manager) -> CommandResult<std::string> {
    static constexpr std::string_view kFindFailed = "Failed to find session: ";
    auto sessions = sessions_of(manager);
    if (!sessions) return failed(kFindFailed, sessions.error());
    auto found = (**sessions).get_session(session_id);
    if (!found) return failed(kFindFailed, found.error());
    if (!*found) return std::unexpected("Session not found: " + session_id);
    const core::SessionRecord& record = **found;
    const core::BodyStorage& body = body_type == core::BodyType::Request ? record.request_body : record.response_body;
    if (stored_chunked(record, body_type)) {
      auto stored = (**sessions).get_session_body(session_id, body_type);
      if (!stored) return failed(kFindFailed, stored.error());
      const core::BodyStorage decoded = core::body_storage::Memory{message_body(std::move(*stored))};
      return body_export::export_body(session_id, body_type, decoded, std::nullopt, target_dir);
    }
    std::optional<std::filesystem::path> cached;
    if (const auto* file = std::get_if<core::body_storage::File>(&body)) {
      cached = (**sessions).body_file_in_cache(file->path);
    }
    return body_export::export_body(session_id, body_type, body, cached, target_dir);
  };
  co_return co_await with_manager(std::move(state), std::move(save));
}

utils::Awaitable<CommandResult<Unit>> update_session(std::shared_ptr<const ProxyState> state, std::string session_id,
                                                     core::SessionUpdate update) {
  VANTREL_LOG_INFO(log(), "update_session command invoked");
  auto change = [&session_id, &update](const core::ProxyManager& manager) -> CommandResult<Unit> {
    static constexpr std::string_view kFailed = "Failed to update session: ";
    auto sessions = sessions_of(manager);
    if (!sessions) return failed(kFailed, sessions.error());
    if (auto updated = (**sessions).update_session(session_id, std::move(update)); !updated) {
      return failed(kFailed, updated.error());
    }
    return Unit{};
  };
  co_return co_await with_manager(std::move(state), std::move(change));
}

utils::Awaitable<CommandResult<Unit>> delete_session(std::shared_ptr<const ProxyState> state, std::string session_id) {
  // The number of connection records removed; none when no session had the id.
  auto remove = [&session_id](const core::ProxyManager& manager) -> CommandResult<std::optional<std::uint64_t>> {
    auto sessions = sessions_of(manager);
    if (!sessions) return failed("Failed to query session before delete: ", sessions.error());
    auto found = (**sessions).get_session(session_id);
    if (!found) return failed("Failed to query session before delete: ", found.error());
    if (auto deleted = (**sessions).delete_session(session_id); !deleted) {
      return failed("Failed to delete session: ", deleted.error());
    }
    if (!*found) return std::optional<std::uint64_t>();
    const std::array<std::string, 1> connection{std::move((**found).connection_id)};
    auto removed = remove_closed_orphans(manager, connection);
    if (!removed) return failed("Failed to cleanup orphan connection: ", removed.error());
    return std::optional<std::uint64_t>(*removed);
  };
  const auto outcome = co_await with_manager(std::move(state), std::move(remove));
  if (!outcome) co_return std::unexpected(outcome.error());
  if (*outcome) VANTREL_LOG_DEBUG(log(), "delete_session: orphan connection cleanup deleted {} records", **outcome);
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> clear_sessions(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_INFO(log(), "clear_sessions command invoked");
  auto clear = [](const core::ProxyManager& manager) -> CommandResult<std::uint64_t> {
    auto sessions = sessions_of(manager);
    if (!sessions) return failed("Failed to clear sessions: ", sessions.error());
    if (auto cleared = (**sessions).clear_sessions(); !cleared) {
      return failed("Failed to clear sessions: ", cleared.error());
    }
    auto removed = remove_closed_orphans(manager, {});
    if (!removed) return failed("Failed to cleanup orphan connections: ", removed.error());
    return *removed;
  };
  const auto removed = co_await with_manager(std::move(state), std::move(clear));
  if (!removed) co_return std::unexpected(removed.error());
  VANTREL_LOG_INFO(log(), "clear_sessions: orphan connection cleanup deleted {} records", *removed);
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> clear_unsaved_sessions(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_INFO(log(), "clear_unsaved_sessions command invoked");
  auto clear = [](const core::ProxyManager& manager) -> CommandResult<std::pair<std::uint64_t, std::uint64_t>> {
    auto sessions = sessions_of(manager);
    if (!sessions) return failed("Failed to clear unsaved sessions: ", sessions.error());
    auto cleared = (**sessions).clear_unsaved_sessions();
    if (!cleared) return failed("Failed to clear unsaved sessions: ", cleared.error());
    auto removed = remove_closed_orphans(manager, {});
    if (!removed) return failed("Failed to cleanup orphan connections: ", removed.error());
    return std::pair(*cleared, *removed);
  };
  const auto counts = co_await with_manager(std::move(state), std::move(clear));
  if (!counts) co_return std::unexpected(counts.error());
  VANTREL_LOG_INFO(log(), "clear_unsaved_sessions: deleted {} sessions and {} orphan connections", counts->first,
                   counts->second);
  co_return Unit{};
}

utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_domain_stats(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_domain_stats command invoked");
  co_return co_await stats(std::move(state), &core::SessionStorage::get_domain_stats, "Failed to get domain stats: ");
}

utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_process_stats(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_process_stats command invoked");
  co_return co_await stats(std::move(state), &core::SessionStorage::get_process_stats, "Failed to get process stats: ");
}

utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_device_stats(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_device_stats command invoked");
  co_return co_await stats(std::move(state), &core::SessionStorage::get_device_stats, "Failed to get device stats: ");
}

utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_matched_rule_stats(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_matched_rule_stats command invoked");
  co_return co_await stats(std::move(state), &core::SessionStorage::get_matched_rule_stats,
                           "Failed to get matched rule stats: ");
}

utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_dns_source_stats(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_dns_source_stats command invoked");
  co_return co_await stats(std::move(state), &core::SessionStorage::get_dns_source_stats,
                           "Failed to get DNS source stats: ");
}

utils::Awaitable<CommandResult<std::vector<std::uint8_t>>> decompress_content(
    std::shared_ptr<const ProxyState> state, std::vector<std::uint8_t> body,
    protocols::shared::ContentEncoding encoding) {
  VANTREL_LOG_DEBUG(log(), "decompress_content command invoked");
  std::uint64_t limit = core::ProxyConfig{}.body_size_limit;
  if (state && state->proxy) {
    auto guard = co_await state->proxy->mutex.lock();
    const core::ProxyConfig config = co_await state->proxy->manager->get_config();
    if (config.body_size_limit != 0) limit = config.body_size_limit;
  }
  auto decode = [body = std::move(body), encoding, limit] {
    const auto cap = static_cast<std::size_t>(limit);
    auto decoded = protocols::shared::decompress_body(body, encoding, cap);
    if (!decoded) {
      // A body read before it was de-chunked (a stored chunked message) still
      // decodes: its chunks hold the encoded bytes.
      auto dechunked = protocols::http1::decode_stored_chunked(body);
      if (dechunked && !dechunked->empty()) {
        if (auto retried = protocols::shared::decompress_body(*dechunked, encoding, cap)) return retried;
      }
    }
    return decoded;
  };
  auto decoded = co_await utils::spawn_blocking(std::move(decode));
  if (!decoded) co_return std::unexpected(decoded.error().to_string());
  co_return std::move(*decoded);
}

}  // namespace vantrel::app::api::session
