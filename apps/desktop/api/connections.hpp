// The connection commands: the client connections the proxy recorded, listed,
// filtered, looked up, counted and marked closed. They read the stored
// records only; each holds the proxy manager's mutex around its one storage
// call, which runs on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/results.hpp"
#include "core/connection_records.hpp"
#include "proxy_state.hpp"

namespace vantrel::app::api::connection {

// The answer of close_connection: the command marks the stored record, and
// a connection that is still open goes on.
inline constexpr std::string_view kCloseMarksOnly =
    "Only the connection record is marked closed; the client's connection stays open";

// Every stored record, active and completed, newest first.
utils::Awaitable<CommandResult<std::vector<core::Connection>>> list_connections(
    std::shared_ptr<const ProxyState> state);
// The records matching the filter (none: all), then offset and limit.
utils::Awaitable<CommandResult<core::ConnectionListResponse>> list_all_connections(
    std::shared_ptr<const ProxyState> state, std::optional<core::ConnectionFilter> filter);
// "Connection not found: {id}" when no record has the id.
utils::Awaitable<CommandResult<core::Connection>> get_connection(std::shared_ptr<const ProxyState> state,
                                                                 std::string connection_id);
// Marks the record completed, closed now, with the message "Closed by user
// via API"; an id with no record changes nothing. The answer is
// kCloseMarksOnly: ending a live connection is not what this does.
utils::Awaitable<CommandResult<std::string>> close_connection(std::shared_ptr<const ProxyState> state,
                                                              std::string connection_id);
utils::Awaitable<CommandResult<std::int32_t>> get_active_connections_count(std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<core::ConnectionStats>> get_connection_stats(std::shared_ptr<const ProxyState> state);

}  // namespace vantrel::app::api::connection
