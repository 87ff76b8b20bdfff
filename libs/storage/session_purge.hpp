// Deleting many session rows at once, as the clear of the unkept sessions
// does: in the caller's transaction, with the rows' body files handed over as
// they are found, so that they go while the deletion runs.
//
// Deleting row by row updates the table and each of its indexes for every
// row, which for a capture of hundreds of thousands takes half a minute.
// When most rows go, the table is built anew instead: the rows that stay are
// found through the indexes on the marks that keep them, put aside, the table
// is dropped (its pages go to the free list without being rewritten one by
// one) and made again from the statements the schema holds, the rows put
// back, its indexes and triggers made again. The pages freed so are not
// overwritten: giving the free space back (the next start's VACUUM) drops
// them with their contents.
//
// The body files named by the rows that go are found by reading the whole
// table, nearly all of the file: on connections of their own, which read the
// table as it was when the deletion began while the writer's connection
// changes it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/body_files.hpp"
#include "storage/sqlite.hpp"
#include "utils/error.hpp"
#include "utils/function_ref.hpp"

namespace vantrel::storage {
class Pool;
}  // namespace vantrel::storage

namespace vantrel::storage::detail {

struct PurgeQuery {
  // The rows that go: a condition on "sessions", its parameters bound by `bind`.
  std::string_view condition;
  utils::FunctionRef<utils::Result<void>(Statement&)> bind;
  // A SELECT of row ids of "sessions" among which are all the rows that stay
  // (the condition does not hold for them), answered by indexes without
  // reading the table. Its parameters are numbered, those of `condition`
  // (which comes first in the statement): `bind` binds both.
  std::string_view staying;
  // In front of SQLite's text when reading the rows, and when deleting them, fails.
  std::string_view load_failure;
  std::string_view delete_failure;
  // No row can name a file that is there to remove: the table is not read for them.
  bool no_files = false;
};

// The number of rows deleted. `files_found` gets the body files of the rows
// that go (those that name any), a part at a time as they are read, one call
// at a time though from other threads; never when no row goes. A failure
// after some parts were handed over leaves them handed over.
// With `readers` (the caller's transaction holds the write lock and has
// changed nothing yet) the table is read on connections of its own, while
// the rows are deleted; without, on `conn` before.
utils::Result<std::uint64_t> purge_sessions(Connection& conn, const PurgeQuery& query,
                                           utils::FunctionRef<void(std::vector<BodyRefs>&&)> files_found,
                                           Pool* readers = nullptr);

}  // namespace vantrel::storage::detail
