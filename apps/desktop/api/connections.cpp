#include "api/connections.hpp"

#include <algorithm>
#include <limits>

#include "utils/log.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::connection {

namespace {

constexpr std::string_view kClosedByUser = "Closed by user via API";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::connection");
  return logger;
}

// Runs `call` with the connection storage on the blocking pool while the
// manager's mutex is held, so it never stalls a runtime thread.
template <class F>
auto with_storage(const ProxyState& state, F call)
    -> utils::Awaitable<std::invoke_result_t<F&, const core::ConnectionStorage&>> {
  auto guard = co_await state.proxy->mutex.lock();
  core::SharedConnectionStorage storage = state.proxy->manager->connection_storage();
  auto job = [storage = std::move(storage), call = std::move(call)]() mutable { return call(*storage); };
  co_return co_await utils::spawn_blocking(std::move(job));
}

std::string failed(std::string_view step, const utils::ProxyError& error) {
  std::string out(step);
  out += error.to_string();
  return out;
}

}  // namespace

utils::Awaitable<CommandResult<std::vector<core::Connection>>> list_connections(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "list_connections command invoked");
  auto call = [](const core::ConnectionStorage& s) { return s.list_connections(); };
  auto listed = co_await with_storage(*state, std::move(call));
  if (!listed) co_return std::unexpected(failed("Failed to list connections: ", listed.error()));
  co_return std::move(*listed);
}

utils::Awaitable<CommandResult<core::ConnectionListResponse>> list_all_connections(
    std::shared_ptr<const ProxyState> state, std::optional<core::ConnectionFilter> filter) {
  VANTREL_LOG_DEBUG(log(), "list_all_connections command invoked with filter: {}",
                    filter ? "Some(" + core::debug_text(*filter) + ")" : std::string("None"));
  auto call = [filter = std::move(filter)](const core::ConnectionStorage& s)
      -> utils::Result<core::ConnectionListResponse> {
    auto stored = s.list_connections();
    if (!stored) return std::unexpected(std::move(stored.error()));
    return core::list_connections(*stored, filter.value_or(core::ConnectionFilter{}));
  };
  auto listed = co_await with_storage(*state, std::move(call));
  if (!listed) co_return std::unexpected(failed("Failed to list connections: ", listed.error()));
  co_return std::move(*listed);
}

utils::Awaitable<CommandResult<core::Connection>> get_connection(std::shared_ptr<const ProxyState> state,
                                                                 std::string connection_id) {
  VANTREL_LOG_DEBUG(log(), "get_connection command invoked for id: {}", connection_id);
  auto call = [id = connection_id](const core::ConnectionStorage& s) { return s.get_connection(id); };
  auto found = co_await with_storage(*state, std::move(call));
  if (!found) co_return std::unexpected(failed("Failed to get connection: ", found.error()));
  if (!*found) co_return std::unexpected("Connection not found: " + connection_id);
  co_return std::move(**found);
}

utils::Awaitable<CommandResult<std::string>> close_connection(std::shared_ptr<const ProxyState> state,
                                                              std::string connection_id) {
  VANTREL_LOG_INFO(log(), "close_connection command invoked for id: {}", connection_id);
  auto call = [id = std::move(connection_id)](const core::ConnectionStorage& s) {
    return s.close_connection(id, std::nullopt, std::string(kClosedByUser));
  };
  auto closed = co_await with_storage(*state, std::move(call));
  if (!closed) co_return std::unexpected(failed("Failed to close connection: ", closed.error()));
  co_return std::string(kCloseMarksOnly);
}

utils::Awaitable<CommandResult<std::int32_t>> get_active_connections_count(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_active_connections_count command invoked");
  auto call = [](const core::ConnectionStorage& s) { return s.list_active_connections(); };
  auto active = co_await with_storage(*state, std::move(call));
  if (!active) co_return std::unexpected(failed("Failed to list active connections: ", active.error()));
  // More records than the count can say is not a count: it says the most it can.
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  co_return static_cast<std::int32_t>(std::min(active->size(), kMax));
}

utils::Awaitable<CommandResult<core::ConnectionStats>> get_connection_stats(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_connection_stats command invoked");
  auto call = [](const core::ConnectionStorage& s) -> utils::Result<core::ConnectionStats> {
    auto stored = s.list_connections();
    if (!stored) return std::unexpected(std::move(stored.error()));
    return core::count_connections(*stored);
  };
  auto stats = co_await with_storage(*state, std::move(call));
  if (!stats) co_return std::unexpected(failed("Failed to list connections: ", stats.error()));
  co_return std::move(*stats);
}

}  // namespace vantrel::app::api::connection
