// The record the session recorder writes finished sessions and connections
// through, and the publishing of live session events over the sender it
// carries. Also the conversion of a reported body into the body reference a
// session keeps, and the writer itself: a finished session's snapshot handed
// to storage (which binds its row from it) and a connection's row built from
// its record, through the storage writer or on the blocking pool.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connection_records.hpp"
#include "core/recorder/data_store.hpp"
#include "core/recorder/hook_records.hpp"
#include "core/session_data.hpp"
#include "core/session_events.hpp"
#include "core/session_storage.hpp"
#include "core/storage_writer.hpp"
#include "utils/broadcast.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::core {

// Events are large (a completed session carries all of it): receivers share one
// copy instead of each taking its own.
using SessionEventPtr = std::shared_ptr<const SessionEvent>;
using SessionEventSender = utils::broadcast::Sender<SessionEventPtr>;
using SessionEventReceiver = utils::broadcast::Receiver<SessionEventPtr>;

// Capacity of the channel made when the program start passed none in.
inline constexpr std::size_t kDefaultSessionEventCapacity = 100;

// One per recorder, shared by handle inside it.
struct PersistenceHook {
  SharedSessionStorage session_storage;
  SharedConnectionStorage connection_storage;
  // Where live events go; empty until with_event_sender. Mutable because
  // sending (safe from any thread) goes through the shared, read-only record.
  mutable std::optional<SessionEventSender> event_sender;
  // Session writes are skipped while false.
  bool enabled = true;
  // The one writer rows go through. Without one (stores that have no writer
  // of their own) each write is a job on the blocking pool.
  SharedStorageWriter writer;
};

// Installs `sender`, releasing the one held before (which closes its channel
// when it was the last sender). Runs once, before the record is shared.
PersistenceHook with_event_sender(PersistenceHook hook, SessionEventSender sender);

// Publishes `event` on the record's channel. With no sender, or nobody
// subscribed, the event is dropped; never fails, never logs, never waits.
void broadcast_event(const PersistenceHook& hook, SessionEvent event);
// Whether an event published now could reach a subscriber; when not, an
// event built only to be published need not be built.
bool has_event_subscribers(const PersistenceHook& hook) noexcept;

// A body as a request or response record reports it (its bytes and its
// `body_storage` text), as the body reference a session keeps: the captured
// bytes in memory when there are some; else a body file named by the text,
// unless that is one of the markers "streaming", "memory", "none", "file"
// (exact, lower case), which, like no text, mean there is nothing to keep.
// For a session whose engine gave no account of the body at completion.
BodyStorage resolve_body_storage(std::optional<std::vector<std::uint8_t>> body,
                                 std::optional<std::string> body_storage);

// --- The persistence writer -------------------------------------------------
// Rows go to the storage writer in the order queued. Queuing waits only while
// the writer's queue is full; a caller that needs the outcome waits for it at
// most kPersistWaitLimit and then goes on (the write still lands). Outcomes
// are logged here; the result only says whether the write is known to have
// landed.

inline constexpr std::chrono::seconds kPersistWaitLimit{5};

// The connection row of a connection record.
Connection connection_from_data(const hooks::ConnectionData& connection);

// Hands the finished session's snapshot to storage, which binds its row's
// columns from it. True when the row was written (false also when the writer
// is disabled, when the session has no timing collector, which every session
// the aggregator makes has and which is logged as a programming error, on a
// failure and on the time limit). Must run on a runtime thread. `limit` is
// for tests.
utils::Awaitable<bool> persist_session(const PersistenceHook& hook, std::shared_ptr<const SessionData> session);
utils::Awaitable<bool> persist_session(const PersistenceHook& hook, std::shared_ptr<const SessionData> session,
                                       std::chrono::milliseconds limit);
// True when the connection row was written. Written whether or not the writer
// is enabled.
utils::Awaitable<bool> persist_connection(const PersistenceHook& hook, const hooks::ConnectionData& connection);
utils::Awaitable<bool> persist_connection(const PersistenceHook& hook, const hooks::ConnectionData& connection,
                                          std::chrono::milliseconds limit);

// The same rows written behind the caller: back once the row is queued; a
// failure is logged when the writer reaches it. True when the row was queued
// (false when the writer is disabled or the session has no row). Without a
// writer the write is awaited as persist_session does.
utils::Awaitable<bool> queue_session(const PersistenceHook& hook, std::shared_ptr<const SessionData> session);
// The session's row placed ahead of its queuing, where a kill does not lose
// it (StorageWriter::place_session); none when it is not to be written or
// the writer places it when it is queued.
std::optional<std::uint64_t> place_session(const PersistenceHook& hook, const SessionData& session);
// queue_session for a row placed at `placed`.
utils::Awaitable<bool> queue_placed_session(const PersistenceHook& hook, std::shared_ptr<const SessionData> session,
                                            std::uint64_t placed);
// A placed row that will not be queued.
void drop_placed(const PersistenceHook& hook, std::uint64_t placed);
utils::Awaitable<void> queue_connection(const PersistenceHook& hook, const hooks::ConnectionData& connection);
// Back once every row queued before it has been written or has failed.
utils::Awaitable<void> flush_writes(const PersistenceHook& hook);

}  // namespace vantrel::core
