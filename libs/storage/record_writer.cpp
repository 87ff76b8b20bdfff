#include "storage/record_writer.hpp"

#include <utility>

#include "storage/connection_repo.hpp"

namespace vantrel::storage {

namespace {

// The request is made only once the queue has a place for it, so a full queue
// leaves the caller's row and outcome untouched for the next try.
template <class Row, class MakeRequest>
bool queue_row(WriteQueue& queue, Row& row, core::WriteOutcome& done, core::WriterWake& room, MakeRequest make) {
  if (!queue.try_reserve(room)) return false;
  queue.queue_reserved(make(std::move(row), std::move(done)));
  return true;
}

}  // namespace

RecordWriter::RecordWriter(std::shared_ptr<const SessionRepository> sessions) : sessions_(std::move(sessions)) {}

bool RecordWriter::queue_session(std::shared_ptr<const core::SessionData>& session, core::WriteOutcome& done,
                                 core::WriterWake& room) {
  return queue_row(sessions_->pool()->writes(), session, done, room,
                   [this](std::shared_ptr<const core::SessionData> s, core::WriteOutcome d) {
                     return sessions_->save_request(std::move(s), std::move(d));
                   });
}

bool RecordWriter::queue_connection(core::Connection& connection, core::WriteOutcome& done,
                                    core::WriterWake& room) {
  return queue_row(sessions_->pool()->writes(), connection, done, room, [](core::Connection c, core::WriteOutcome d) {
    return ConnectionRepository::save_request(std::move(c), std::move(d));
  });
}

bool RecordWriter::watch_room(core::WriterWake& room) { return sessions_->pool()->writes().watch_room(room); }

void RecordWriter::queue_flush(core::WriterWake done) { sessions_->pool()->writes().queue_flush(std::move(done)); }

}  // namespace vantrel::storage
