// Folds every session event into the recorder's store before the event is
// published: connection records, the sessions of each connection with the facts
// they inherit from their parent and their connection, and each session's
// stage timer. It changes only the store; it publishes nothing and never fails.
#pragma once

#include "core/recorder/data_store.hpp"
#include "core/session_events.hpp"

namespace vantrel::core::hooks {

void aggregate_session(SessionDataStore& store, const SessionEvent& event);
// The same for an event nobody else reads: its payload may be moved from.
void aggregate_session(SessionDataStore& store, SessionEvent&& event);

// What aggregating these reports' events does, for a report nobody
// subscribes to: the event need not be built.
void fold_request(SessionDataStore& store, std::string_view session_id, RequestInfo request);
void fold_response(SessionDataStore& store, std::string_view session_id, ResponseInfo response);
void fold_tcp_connected(SessionDataStore& store, std::string_view session_id, std::uint64_t dns_ms,
                        std::uint64_t connect_duration_ms);
void fold_server_connected(SessionDataStore& store, std::string_view session_id, const SocketAddr& server_addr,
                           const std::optional<SocketAddr>& downstream_proxy_addr);
void fold_data_transferred(SessionDataStore& store, std::string_view session_id, std::uint64_t bytes_sent,
                           std::uint64_t bytes_received);

}  // namespace vantrel::core::hooks
