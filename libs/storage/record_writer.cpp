#include "storage/record_writer.hpp"

#include <optional>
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

// The entry is encoded into a buffer of the calling thread's.
std::string& entry_buffer() {
  thread_local std::string buffer;
  return buffer;
}
// A buffer that grew for a large row does not stay that large.
constexpr std::size_t kKeptBuffer = std::size_t{256} << 10;

}  // namespace

// The entry is placed before the queue is asked for room: a row whose
// exchange has been answered is in the journal while it waits for the
// writer. Its place is kept for the caller's next try.
template <class Snapshot>
bool RecordWriter::place_entry(JournalEntryKind kind, const Snapshot& snapshot, core::WriterWake& room,
                               std::optional<std::uint64_t>& at) {
  std::string& bytes = entry_buffer();
  bytes.clear();
  encode_snapshot(snapshot, bytes);
  const bool too_large = bytes.size() > journal_->max_entry();
  if (!too_large) at = journal_->place(kind, bytes, room);
  if (bytes.capacity() > kKeptBuffer) std::string().swap(bytes);
  return too_large || at.has_value();
}

template <class Row, class Snapshot, class MakeRequest>
bool RecordWriter::queue_journaled(JournalEntryKind kind, const Snapshot& snapshot, Row& row,
                                   core::WriteOutcome& done, core::WriterWake& room, MakeRequest make,
                                   std::optional<std::uint64_t> placed) {
  WriteQueue& queue = sessions_->pool()->writes();
  if (!journal_) return queue_row(queue, row, done, room, make);
  std::optional<std::uint64_t> at = placed ? placed : take_waiting(&snapshot);
  if (!at) {
    // The ring has no room: it keeps the wake.
    if (!place_entry(kind, snapshot, room, at)) return false;
    if (!at) return queue_row(queue, row, done, room, make);
  }
  if (!queue.try_reserve(room)) {
    // A place the caller holds stays the caller's.
    if (!placed) keep_waiting(&snapshot, *at);
    return false;
  }
  queue.queue_reserved(journaled_write(make(std::move(row), std::move(done)), journal_, *at));
  return true;
}

std::optional<std::uint64_t> RecordWriter::take_waiting(const void* row) {
  if (waiting_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(waiting_mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first != row) continue;
    const std::uint64_t at = it->second;
    waiting_.erase(it);
    waiting_count_.store(waiting_.size(), std::memory_order_release);
    return at;
  }
  return std::nullopt;
}

void RecordWriter::keep_waiting(const void* row, std::uint64_t at) {
  std::lock_guard lock(waiting_mutex_);
  waiting_.emplace_back(row, at);
  waiting_count_.store(waiting_.size(), std::memory_order_release);
}

RecordWriter::RecordWriter(std::shared_ptr<const SessionRepository> sessions, std::shared_ptr<RowJournal> journal)
    : sessions_(std::move(sessions)), journal_(std::move(journal)) {}

bool RecordWriter::queue_session(std::shared_ptr<const core::SessionData>& session, core::WriteOutcome& done,
                                 core::WriterWake& room) {
  return queue_journaled(JournalEntryKind::Session, *session, session, done, room,
                         [this](std::shared_ptr<const core::SessionData> s, core::WriteOutcome d) {
                           return sessions_->save_request(std::move(s), std::move(d));
                         });
}

std::optional<std::uint64_t> RecordWriter::place_session(const core::SessionData& session) {
  if (!journal_) return std::nullopt;
  std::optional<std::uint64_t> at;
  core::WriterWake none;
  (void)place_entry(JournalEntryKind::Session, session, none, at);
  return at;
}

bool RecordWriter::queue_placed_session(std::shared_ptr<const core::SessionData>& session, std::uint64_t placed,
                                        core::WriteOutcome& done, core::WriterWake& room) {
  return queue_journaled(
      JournalEntryKind::Session, *session, session, done, room,
      [this](std::shared_ptr<const core::SessionData> s, core::WriteOutcome d) {
        return sessions_->save_request(std::move(s), std::move(d));
      },
      placed);
}

// The journal's mark moves on the writer's thread only: the place goes with
// the next entry written (the corrected row's, queued next), not on a write
// of its own, which would end the writer's batch.
void RecordWriter::drop_placed(std::uint64_t placed) {
  if (journal_) journal_->forget(placed);
}

bool RecordWriter::queue_connection(core::Connection& connection, core::WriteOutcome& done,
                                    core::WriterWake& room) {
  return queue_journaled(JournalEntryKind::Connection, connection, connection, done, room,
                         [](core::Connection c, core::WriteOutcome d) {
                           return ConnectionRepository::save_request(std::move(c), std::move(d));
                         });
}

bool RecordWriter::watch_room(core::WriterWake& room) {
  if (journal_ && !journal_->watch_room(room)) return false;
  return sessions_->pool()->writes().watch_room(room);
}

void RecordWriter::queue_flush(core::WriterWake done) { sessions_->pool()->writes().queue_flush(std::move(done)); }

}  // namespace vantrel::storage
