// Making a table anew with only the rows that stay, for a deletion of most of
// its rows: deleting row by row updates the table and each of its indexes for
// every row that goes, while dropping the table hands its pages to the free
// list at once. The rows that stay are put aside, the table is dropped and
// made again from the statements the schema holds (so its columns, their
// order, its constraints, indexes and triggers are what they were), and the
// rows are put back. Runs inside the caller's transaction.
//
// A table that other tables' foreign keys name is dropped row by row while
// the connection enforces foreign keys; its caller turns them off first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"
#include "utils/error.hpp"
#include "utils/function_ref.hpp"

namespace vantrel::storage::detail {

// A setting of the connection, `name` set to `value` while this lives and put
// back as it was when it goes.
class PragmaSet {
 public:
  PragmaSet(Connection& conn, std::string_view name, std::string_view value);
  ~PragmaSet();
  PragmaSet(const PragmaSet&) = delete;
  PragmaSet& operator=(const PragmaSet&) = delete;

 private:
  Connection& conn_;
  std::string name_;
  std::optional<std::string> previous_;
};

// `keep` fills `kept` (a quoted table name of the same columns) with the rows
// of `table` that stay, by one or more "INSERT INTO <kept> SELECT * FROM
// <table> ..." of its own; the rows it put there come back, in that order.
// `table` is a plain name, without quotes. The number of rows kept.
utils::Result<std::uint64_t> rebuild_table(Connection& conn, std::string_view table,
                                           utils::FunctionRef<utils::Result<void>(const std::string& kept)> keep);

}  // namespace vantrel::storage::detail
