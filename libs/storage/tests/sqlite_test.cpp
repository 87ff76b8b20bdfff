#include "storage/sqlite.hpp"

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"

namespace vantrel::storage {
namespace {

using platform::testing_support::TempDir;

TEST(Sqlite, BindsStepsAndReadsColumnsByPosition) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (i INTEGER, s TEXT, d REAL, n TEXT)"));
  auto ins = conn->prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(ins) << ins.error();
  // Past 2^31 seconds: integers must travel as 64 bits.
  const std::int64_t big = 4'102'444'800'000;
  ASSERT_TRUE(ins->bind(1, big));
  ASSERT_TRUE(ins->bind(2, std::string_view("")));
  ASSERT_TRUE(ins->bind(3, 1.5));
  ASSERT_TRUE(ins->bind(4, std::optional<std::string_view>{}));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(conn->changes(), 1);

  auto sel = conn->prepare("SELECT i, s, d, n FROM t");
  ASSERT_TRUE(sel);
  auto row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->column_int64(0), big);
  EXPECT_FALSE(sel->is_null(1)) << "an empty text stays a text, not NULL";
  EXPECT_EQ(sel->column_text(1), "");
  EXPECT_DOUBLE_EQ(sel->column_double(2), 1.5);
  EXPECT_EQ(sel->column_optional_text(3), std::nullopt);
  row = sel->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST(Sqlite, ErrorsCarrySqlitesOwnMessage) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  auto bad = conn->prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), utils::ProxyError::Kind::DatabaseError);
  EXPECT_EQ(bad.error().text(), "no such table: missing");

  ASSERT_TRUE(conn->exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES ('a')"));
  auto dup = conn->exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.id");
}

TEST(Sqlite, OpenFailureReportsTheReason) {
  TempDir dir;
  auto conn = Connection::open((dir.path() / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "unable to open database file");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto sel = conn->prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(sel && sel->step().value_or(false));
  EXPECT_EQ(sel->column_text(0), "2");
}

}  // namespace
}  // namespace vantrel::storage

namespace vantrel::storage {
namespace {

TEST(Sqlite, CachedStatementsAreReusedResetAndNeverShared) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER)"));
  for (int i = 0; i < 3; ++i) {
    auto st = conn->prepare_cached("INSERT INTO t (v) VALUES (?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind(1, std::int64_t{i}));
    ASSERT_TRUE((*st)->run());
  }
  // The same text held twice at once: the inner handle is a statement of its own.
  auto outer = conn->prepare_cached("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(outer);
  ASSERT_TRUE((*outer)->step().value_or(false));
  {
    auto inner = conn->prepare_cached("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(inner);
    ASSERT_TRUE((*inner)->step().value_or(false));
    EXPECT_EQ((*inner)->column_int64(0), 0);
  }
  ASSERT_TRUE((*outer)->step().value_or(false));
  EXPECT_EQ((*outer)->column_int64(0), 1);
}

}  // namespace
}  // namespace vantrel::storage
