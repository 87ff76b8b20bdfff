// The writer every recorded row goes through: one queue, written in the order
// queued, so a connection's row queued before its sessions lands before them.
// Storage implements it on its one writer thread. Queuing never blocks: with
// the queue full it takes nothing and says when to try again, so a caller on an
// I/O thread waits as a suspended task, never as a blocked thread.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/connection_records.hpp"
#include "core/session_data.hpp"
#include "utils/error.hpp"

namespace vantrel::core {

// Gets a write's outcome, on the writer's thread; must not block.
using WriteOutcome = std::move_only_function<void(utils::Result<void>)>;
// Called once, on the writer's thread, when the queue may have room again (or
// a flush has been reached); must not block.
using WriterWake = std::move_only_function<void()>;

class StorageWriter {
 public:
  virtual ~StorageWriter() = default;

  // Queue the finished session's row and return true, moving from `session`
  // and `done`; the row's columns are bound from the snapshot itself, which
  // the writer holds until the row is written. With the queue full, take
  // nothing, keep `room` (unless it is empty) to call it once there may be
  // room, and return false.
  virtual bool queue_session(std::shared_ptr<const SessionData>& session, WriteOutcome& done, WriterWake& room) = 0;
  // The row of a session placed where a killed process's next start finds
  // it, before it is queued: its place, which queue_session then takes in
  // place of placing the row again (the snapshot must not change between).
  // None when the writer keeps no such record or has no room for it now: the
  // row is placed when it is queued.
  virtual std::optional<std::uint64_t> place_session(const SessionData& session) {
    (void)session;
    return std::nullopt;
  }
  // The same as queue_session for a row already placed at `placed`. With the
  // queue full the place stays the caller's, for its next try.
  virtual bool queue_placed_session(std::shared_ptr<const SessionData>& session, std::uint64_t placed,
                                    WriteOutcome& done, WriterWake& room) {
    (void)placed;
    return queue_session(session, done, room);
  }
  // A placed row that will not be queued (a corrected row replaces it): it
  // stands no more.
  virtual void drop_placed(std::uint64_t placed) { (void)placed; }
  virtual bool queue_connection(Connection& connection, WriteOutcome& done, WriterWake& room) = 0;
  // `done` runs once every row queued before it has been written (or has failed).
  virtual void queue_flush(WriterWake done) = 0;
  // True when a row queued now would be taken. Otherwise keeps `room`
  // (unless it is empty) to call it once there may be room, and returns
  // false. Takes no place: a caller that only waits for room to start more
  // work (an accept) holds no row back from those that queue one.
  virtual bool watch_room(WriterWake& room) {
    (void)room;
    return true;
  }
};

using SharedStorageWriter = std::shared_ptr<StorageWriter>;

}  // namespace vantrel::core
