// The trigram index of session URLs that serves the session list's `domain`
// filter (a substring of the URL). Saves only note the rows they touch in a
// small pending table (triggers of the schema); the writer indexes those rows
// soon after, between its batches (upkeep()), and a filtered listing first
// indexes whatever is still pending, then asks the index instead of reading
// every row. The index holds each row's URL and creation time, so a page
// sorted by time is chosen without touching the wide session rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "storage/sqlite.hpp"
#include "storage/write_queue.hpp"
#include "utils/error.hpp"

namespace vantrel::storage {

class Pool;

namespace url_index {

// The index can answer LIKE `pattern` quickly: the pattern holds three
// characters in a row that are not wildcards. Shorter patterns would make it
// read every entry, so the listing asks the table itself.
bool usable_for(std::string_view pattern) noexcept;

// The database has the index (the schema's migrations ran).
bool present(Connection& conn);

// Some rows saved, changed or deleted are not yet indexed.
utils::Result<bool> has_pending(Connection& conn);

// Builds the index anew from the table as it is, inside the caller's
// transaction (after the table itself was rebuilt).
utils::Result<void> rebuild(Connection& conn);

// Indexes the rows saved, changed or deleted since the last call, through the
// pool's write queue. When most rows changed, the index is built anew.
utils::Result<void> catch_up(Pool& pool);

// Opens `snapshot`, a read transaction on `conn` for a listing, in which the
// index holds every row of the table: the writer indexes new rows soon after
// saving them, so it usually does already; when some are still pending, they
// are indexed first. False when they could not be, and the listing scans the
// table instead.
bool ready_to_read(Pool& pool, Connection& conn, std::optional<Transaction>& snapshot);

// Rows the writer's upkeep indexes in one step: some milliseconds of the
// writer's time, twice what the writes between two forced steps note.
inline constexpr std::int64_t kUpkeepRows = 2 * static_cast<std::int64_t>(WriteQueue::kUpkeepEvery);

// The writer's upkeep that indexes the pending rows, kUpkeepRows at a time,
// oldest first.
std::shared_ptr<WriterUpkeep> upkeep();

}  // namespace url_index
}  // namespace vantrel::storage
