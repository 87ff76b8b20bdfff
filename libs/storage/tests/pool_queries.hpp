// Statements run straight on a pooled connection, for tests that set rows up
// or read columns back without going through a repository.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "storage/db_pool.hpp"

namespace vantrel::testing_support {

inline void exec_sql(storage::Pool& pool, const std::string& sql) {
  auto lease = pool.get();
  ASSERT_TRUE(lease) << lease.error();
  auto r = (*lease)->exec(sql);
  ASSERT_TRUE(r) << r.error() << " in " << sql;
}

// The first column of the first row as text, "<null>" for NULL, "<none>" for no row.
inline std::string scalar_sql(storage::Pool& pool, const std::string& sql) {
  auto lease = pool.get();
  EXPECT_TRUE(lease) << lease.error();
  if (!lease) return "<none>";
  auto st = (*lease)->prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return "<none>";
  auto row = st->step();
  if (!row || !*row) return "<none>";
  if (st->is_null(0)) return "<null>";
  return st->column_text(0);
}

}  // namespace vantrel::testing_support
