// At start, before anything is recorded: the rows that runs ended by a kill
// left in their journals (row_journal.hpp) are written, through the same
// saves as in the run that queued them (a row written twice is the same row),
// and the journals removed. A journal whose run still holds it (a copy of the
// program running on the same home) is left alone.
#pragma once

#include <cstddef>
#include <filesystem>

#include "storage/session_repo.hpp"

namespace vantrel::storage {

struct JournalReplay {
  std::size_t journals = 0;  // read and removed
  std::size_t sessions = 0;
  std::size_t connections = 0;
  std::size_t failed = 0;      // rows whose write failed
  std::size_t unreadable = 0;  // entries or journals this build cannot read
};

// Blocks until the rows are written; logs what it wrote.
JournalReplay replay_row_journals(const std::filesystem::path& database, const SessionRepository& sessions);

}  // namespace vantrel::storage
