// The recorder's writer on SQLite: session and connection rows queued on the
// pool's one writer thread, in the order queued. With a row journal, each row
// is also kept there until it is written, so a kill of the process loses none.
#pragma once

#include <memory>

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
  bool queue_connection(core::Connection& connection, core::WriteOutcome& done, core::WriterWake& room) override;
  void queue_flush(core::WriterWake done) override;
  bool watch_room(core::WriterWake& room) override;

 private:
  std::shared_ptr<const SessionRepository> sessions_;
  std::shared_ptr<RowJournal> journal_;
};

}  // namespace vantrel::storage
