#include "storage/record_writer.hpp"

#include <string>
#include <utility>

#include "storage/connection_repo.hpp"
#include "storage/snapshot_codec.hpp"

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

// The entry is encoded into a buffer of the calling thread's, outside the
// journal's lock, which is held only while the entry's place is taken.
std::string& entry_buffer() {
  thread_local std::string buffer;
  return buffer;
}
// A buffer that grew for a large row does not stay that large.
constexpr std::size_t kKeptBuffer = std::size_t{256} << 10;

template <class Row, class Snapshot, class MakeRequest>
bool queue_journaled(RowJournal* journal, WriteQueue& queue, JournalEntryKind kind, const Snapshot& snapshot,
                     Row& row, core::WriteOutcome& done, core::WriterWake& room, MakeRequest make) {
  if (journal == nullptr) return queue_row(queue, row, done, room, make);
  std::string& bytes = entry_buffer();
  bytes.clear();
  encode_snapshot(snapshot, bytes);
  bool queued = false;
  if (bytes.size() > journal->max_entry()) {
    queued = queue_row(queue, row, done, room, make);
  } else {
    auto reserve = [&queue, &room] { return queue.try_reserve(room); };
    auto push = [&](std::uint64_t at) {
      queue.queue_reserved(journaled_write(make(std::move(row), std::move(done)), journal->shared_from_this(), at));
    };
    queued = journal->append(kind, bytes, reserve, push, room);
  }
  if (bytes.capacity() > kKeptBuffer) std::string().swap(bytes);
  return queued;
}

}  // namespace

RecordWriter::RecordWriter(std::shared_ptr<const SessionRepository> sessions, std::shared_ptr<RowJournal> journal)
    : sessions_(std::move(sessions)), journal_(std::move(journal)) {}

bool RecordWriter::queue_session(std::shared_ptr<const core::SessionData>& session, core::WriteOutcome& done,
                                 core::WriterWake& room) {
  return queue_journaled(journal_.get(), sessions_->pool()->writes(), JournalEntryKind::Session, *session, session,
                         done, room, [this](std::shared_ptr<const core::SessionData> s, core::WriteOutcome d) {
                           return sessions_->save_request(std::move(s), std::move(d));
                         });
}

bool RecordWriter::queue_connection(core::Connection& connection, core::WriteOutcome& done,
                                    core::WriterWake& room) {
  return queue_journaled(journal_.get(), sessions_->pool()->writes(), JournalEntryKind::Connection, connection,
                         connection, done, room, [](core::Connection c, core::WriteOutcome d) {
                           return ConnectionRepository::save_request(std::move(c), std::move(d));
                         });
}

bool RecordWriter::watch_room(core::WriterWake& room) {
  if (journal_ && !journal_->watch_room(room)) return false;
  return sessions_->pool()->writes().watch_room(room);
}

void RecordWriter::queue_flush(core::WriterWake done) { sessions_->pool()->writes().queue_flush(std::move(done)); }

}  // namespace vantrel::storage
