// Deleting many session rows at once, as the clear of the unkept sessions
// does: in the caller's transaction, with the rows' body files handed over as
// soon as they are known, before the rows are deleted, so that they can go
// while the deletion runs.
//
// Deleting row by row updates the table and each of its indexes for every
// row, which for a capture of hundreds of thousands takes half a minute.
// When most rows go, the table is built anew instead. One pass over the table
// tells the rows that go (and the files they name) from those that stay; the
// rows that stay are put aside by row id, the table is dropped (its pages go
// to the free list without being rewritten one by one) and made again from
// the statements the schema holds, the rows put back, its indexes and
// triggers made again. The pages freed so are not overwritten: giving the
// free space back (the next start's VACUUM) drops them with their contents.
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
  // In front of SQLite's text when reading the rows, and when deleting them, fails.
  std::string_view load_failure;
  std::string_view delete_failure;
};

// The number of rows deleted. `files_found` gets the body files of the rows
// that go (those that name any) once they are read, before any row is
// deleted; it is not called when no row goes.
// With `readers` (the caller's transaction holds the write lock and has
// changed nothing yet) a large table is read on several of its connections.
utils::Result<std::uint64_t> purge_sessions(Connection& conn, const PurgeQuery& query,
                                           utils::FunctionRef<void(std::vector<BodyRefs>&&)> files_found,
                                           Pool* readers = nullptr);

}  // namespace vantrel::storage::detail
