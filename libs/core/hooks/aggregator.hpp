// Folds every session event into the recorder's store before the event is
// published: connection records, the sessions of each connection with the facts
// they inherit from their parent and their connection, and each session's
// stage timer. It changes only the store; it publishes nothing and never fails.
#pragma once

#include "core/hooks/data_store.hpp"
#include "core/session_events.hpp"

namespace vantrel::core::hooks {

void aggregate_session(SessionDataStore& store, const SessionEvent& event);
// The same for an event nobody else reads: its payload may be moved from.
void aggregate_session(SessionDataStore& store, SessionEvent&& event);

}  // namespace vantrel::core::hooks
