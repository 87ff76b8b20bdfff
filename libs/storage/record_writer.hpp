// The recorder's writer on SQLite: session and connection rows queued on the
// pool's one writer thread, in the order queued. With a row journal, each row
// is also kept there until it is written, so a kill of the process loses none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/storage_writer.hpp"
#include "storage/row_journal.hpp"
#include "storage/session_repo.hpp"

namespace vantrel::storage {

class RecordWriter final : public core::StorageWriter {
 public:
  // The repository's pool holds the writer thread the rows go to.
  explicit RecordWriter(std::shared_ptr<const SessionRepository> sessions, std::shared_ptr<RowJournal> journal = {});

  bool queue_session(std::shared_ptr<const core::SessionData>& session, core::WriteOutcome& done,
                     core::WriterWake& room) override;
  std::optional<std::uint64_t> place_session(const core::SessionData& session) override;
  bool queue_placed_session(std::shared_ptr<const core::SessionData>& session, std::uint64_t placed,
                            core::WriteOutcome& done, core::WriterWake& room) override;
  void drop_placed(std::uint64_t placed) override;
  bool queue_connection(core::Connection& connection, core::WriteOutcome& done, core::WriterWake& room) override;
  void queue_flush(core::WriterWake done) override;
  bool watch_room(core::WriterWake& room) override;

 private:
  template <class Row, class Snapshot, class MakeRequest>
  bool queue_journaled(JournalEntryKind kind, const Snapshot& snapshot, Row& row, core::WriteOutcome& done,
                       core::WriterWake& room, MakeRequest make, std::optional<std::uint64_t> placed = {});
  // The row's entry in the journal; none when it is too large for one.
  // False when the ring has no room (keeping `room` then).
  template <class Snapshot>
  bool place_entry(JournalEntryKind kind, const Snapshot& snapshot, core::WriterWake& room,
                   std::optional<std::uint64_t>& at);
  // The journal's places of rows that wait for room in the queue, by the
  // record the caller tries again with.
  std::optional<std::uint64_t> take_waiting(const void* row);
  void keep_waiting(const void* row, std::uint64_t at);

  std::shared_ptr<const SessionRepository> sessions_;
  std::shared_ptr<RowJournal> journal_;
  std::mutex waiting_mutex_;
  std::vector<std::pair<const void*, std::uint64_t>> waiting_;  // waiting_mutex_
  std::atomic<std::size_t> waiting_count_{0};
};

}  // namespace vantrel::storage
