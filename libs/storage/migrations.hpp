// The schema of the session database as forward-only migrations compiled into
// the program, and the runner that applies the pending ones.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"
#include "utils/error.hpp"

namespace vantrel::storage {

struct Migration {
  std::string_view name;
  std::string_view up;
  // Kept with its migration; the program only moves the schema forward.
  std::string_view down;
  bool run_in_transaction = true;
};

// The embedded migrations, oldest first.
std::span<const Migration> embedded_migrations();

// The version a migration is recorded under: its name up to the first
// underscore (the whole name without one), hyphens removed.
std::string migration_version(std::string_view name);

// Creates the bookkeeping table when missing and applies every pending
// migration in version order, each in its own transaction together with its
// bookkeeping row. Stops at the first failure, whose error carries SQLite's
// message; migrations committed before it stay.
utils::Result<void> run_migrations(Connection& conn);

// Runs the given migrations instead of the embedded ones (tests).
utils::Result<void> run_migrations(Connection& conn, std::span<const Migration> migrations);

}  // namespace vantrel::storage
