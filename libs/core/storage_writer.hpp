// The writer every recorded row goes through: one queue, written in the order
// queued, so a connection's row queued before its sessions lands before them.
// Storage implements it on its one writer thread. Queuing never blocks: with
// the queue full it takes nothing and says when to try again, so a caller on an
// I/O thread waits as a suspended task, never as a blocked thread.
#pragma once

#include <functional>
#include <memory>

#include "core/connection_records.hpp"
#include "core/session_record.hpp"
#include "utils/error.hpp"

namespace vantrel::core {

// Gets a write's outcome, on the writer's thread; must not block.
using WriteOutcome = std::move_only_function<void(utils::Result<void>)>;
// Called once, on the writer's thread, when the queue may have room again (or
// a flush has been reached); must not block.
using WriterWake = std::move_only_function<void()>;
// Builds a session's row once the writer has room for it, so a caller held
// back by a full queue builds nothing; may be called more than once (each
// call builds the same row).
using SessionRowSource = std::move_only_function<utils::Result<SessionRecord>()>;

class StorageWriter {
 public:
  virtual ~StorageWriter() = default;

  // Queue the row and return true, moving from the row and `done`; with the
  // queue full, take nothing, keep `room` (unless it is empty) to call it once
  // there may be room, and return false.
  virtual bool queue_session(SessionRecord& record, WriteOutcome& done, WriterWake& room) = 0;
  virtual bool queue_connection(Connection& connection, WriteOutcome& done, WriterWake& room) = 0;
  // As queue_session, the row built from `source`; this default builds it at
  // each try.
  virtual bool queue_session_from(SessionRowSource& source, WriteOutcome& done, WriterWake& room) {
    auto record = source();
    if (!record) {
      if (done) done(utils::fail(std::move(record).error()));
      return true;
    }
    return queue_session(*record, done, room);
  }
  // `done` runs once every row queued before it has been written (or has failed).
  virtual void queue_flush(WriterWake done) = 0;
};

using SharedStorageWriter = std::shared_ptr<StorageWriter>;

}  // namespace vantrel::core
