#include "storage/url_index.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "storage/db_pool.hpp"
#include "storage/session_repo.hpp"

namespace vantrel::storage {
namespace {

using platform::testing_support::TempDir;

std::string scalar(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st || !st->step().value_or(false)) return "<none>";
  return st->column_text(0);
}

TEST(UrlIndex, UsableOnlyWithThreeCharactersThatAreNotWildcards) {
  const std::pair<std::string_view, bool> cases[] = {
      {"%example%", true}, {"%abc%", true}, {"%ab%", false}, {"%a_bc%", false}, {"%a_bcd%", true},
      {"%%", false},       {"", false},     {"%", false},    {"%éa%", false} /* three bytes, two characters */, {"%éab%", true},
  };
  for (const auto& [pattern, usable] : cases) EXPECT_EQ(url_index::usable_for(pattern), usable) << pattern;
}

class UrlIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_storage_pool(dir_.path() / "vantrel.db", PoolSettings{2, 5, true});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    exec("INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES ('c', 'a:1', 'http', 'x', 1)");
  }
  void exec(const std::string& sql) {
    auto lease = pool_->get();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec(sql)) << sql;
  }
  std::string query(const std::string& sql) {
    auto lease = pool_->get();
    EXPECT_TRUE(lease);
    return lease ? scalar(**lease, sql) : "<none>";
  }
  static std::string add_sql(int from, int to) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(to) +
           ") INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
           "request_body_type, response_headers, response_body_type, timing_json, created_at, updated_at) "
           "SELECT 's' || i, 'c', 'http', 'GET', 'http://host' || (i % 7) || '.test/p' || i, 200, '{}', 'none', "
           "'{}', 'none', '{}', i, i FROM n";
  }
  void add(int from, int to) { exec(add_sql(from, to)); }
  // The same rows saved through the writer, as the recorder's are.
  void add_through_writer(int from, int to) {
    const std::string sql = add_sql(from, to);
    auto job = [&](Connection& c) { return c.exec(sql); };
    ASSERT_TRUE(pool_->writes().run("", job));
  }
  // The index agrees with the table: the same rows, URLs and times.
  void expect_in_step() {
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_url_pending"), "0");
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_urls"), query("SELECT COUNT(*) FROM sessions"));
    EXPECT_EQ(query("SELECT COUNT(*) FROM sessions AS s JOIN session_urls AS u ON u.rowid = s.rowid "
                    "AND u.url = s.url AND u.created_at = s.created_at"),
              query("SELECT COUNT(*) FROM sessions"));
  }

  TempDir dir_;
  DbPool pool_;
};

TEST_F(UrlIndexTest, CatchUpFollowsInsertsUpdatesAndDeletes) {
  {
    auto lease = pool_->get();
    ASSERT_TRUE(lease);
    EXPECT_TRUE(url_index::present(**lease));
  }
  add(1, 50);
  EXPECT_EQ(query("SELECT COUNT(*) FROM session_url_pending"), "50");
  ASSERT_TRUE(url_index::catch_up(*pool_));
  expect_in_step();
  EXPECT_EQ(query("SELECT COUNT(*) FROM session_urls WHERE url LIKE '%HOST3.test%'"), "7");

  exec("DELETE FROM sessions WHERE id IN ('s50', 's3')");  // the last rowid is freed and reused below
  exec("UPDATE sessions SET url = 'http://moved.test/' WHERE id = 's10'");
  exec("UPDATE sessions SET status_code = 404 WHERE id = 's11'");  // not a column the index holds
  add(50, 52);
  EXPECT_EQ(query("SELECT COUNT(*) FROM session_url_pending"), "5");
  ASSERT_TRUE(url_index::catch_up(*pool_));
  expect_in_step();
  EXPECT_EQ(query("SELECT COUNT(*) FROM session_urls WHERE url LIKE '%moved%'"), "1");
  ASSERT_TRUE(url_index::catch_up(*pool_));  // nothing pending
  expect_in_step();
}

TEST_F(UrlIndexTest, MostRowsChangedRebuildsTheIndex) {
  add(1, 12000);
  ASSERT_TRUE(url_index::catch_up(*pool_));
  expect_in_step();
  exec("DELETE FROM sessions WHERE created_at > 100");
  ASSERT_TRUE(url_index::catch_up(*pool_));
  expect_in_step();
  EXPECT_EQ(query("SELECT COUNT(*) FROM session_urls"), "100");
}

// What the scan of the table finds, newest first.
std::vector<std::string> scanned(Connection& conn, const std::string& pattern) {
  std::vector<std::string> ids;
  auto st = conn.prepare("SELECT id FROM sessions WHERE url LIKE ? ORDER BY created_at DESC, rowid DESC");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind(1, std::string_view(pattern)));
  while (st->step().value_or(false)) ids.push_back(st->column_text(0));
  return ids;
}

TEST_F(UrlIndexTest, ListingThroughTheIndexFindsWhatTheScanFinds) {
  // Distinct times, so that both orders are fixed; URLs in mixed case, with
  // underscores and non-ASCII text, which LIKE treats in its own way.
  exec("INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
       "request_body_type, response_headers, response_body_type, timing_json, created_at, updated_at) VALUES "
       "('a', 'c', 'http', 'GET', 'http://Shop.Example.test/cart', 200, '{}', 'none', '{}', 'none', '{}', 10, 10),"
       "('b', 'c', 'http', 'POST', 'http://api.example.test/v1_x', 201, '{}', 'none', '{}', 'none', '{}', 11, 11),"
       "('c', 'c', 'http', 'GET', 'http://other.test/?q=example', 404, '{}', 'none', '{}', 'none', '{}', 12, 12),"
       "('d', 'c', 'http', 'GET', 'http://ÉCOLE.test/', 200, '{}', 'none', '{}', 'none', '{}', 13, 13),"
       "('e', 'c', 'http', 'GET', 'http://école.test/', 200, '{}', 'none', '{}', 'none', '{}', 14, 14)");
  SessionRepository repo(pool_, dir_.path() / "bodies");
  auto lease = pool_->get();
  ASSERT_TRUE(lease);
  for (const std::string domain : {"example", "EXAMPLE.test", "v1_x", "1_x", "école", "ÉCOLE", "zzz", "e.t"}) {
    for (const bool with_method : {false, true}) {
      core::SessionFilter filter;
      filter.domain = domain;
      if (with_method) filter.method = "GET";
      auto listed = repo.list_sessions(filter);
      ASSERT_TRUE(listed) << listed.error();
      std::vector<std::string> ids;
      for (const auto& s : listed->sessions) {
        if (!with_method || s.method == "GET") ids.push_back(s.id);
      }
      auto expected = scanned(**lease, "%" + domain + "%");
      if (with_method) std::erase(expected, "b");
      EXPECT_EQ(ids, expected) << domain << " " << with_method;
      EXPECT_EQ(listed->total, expected.size()) << domain << " " << with_method;
    }
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM session_url_pending"), "0");  // the listings used the index
  // Pages come from the index in time order, both ways.
  core::SessionFilter filter;
  filter.domain = "test";
  filter.page = 2;
  filter.page_size = 2;
  auto page = repo.list_sessions(filter);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->sessions.size(), 2u);
  EXPECT_EQ(page->sessions[0].id, "c");
  EXPECT_EQ(page->sessions[1].id, "b");
  EXPECT_EQ(page->total, 5u);
  filter.sort_order = "ASC";
  page = repo.list_sessions(filter);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->sessions.size(), 2u);
  EXPECT_EQ(page->sessions[0].id, "c");
  EXPECT_EQ(page->sessions[1].id, "d");
  // A deleted session leaves the index at the next listing.
  exec("DELETE FROM sessions WHERE id = 'a'");
  filter = {};
  filter.domain = "example";
  auto after = repo.list_sessions(filter);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->total, 2u);
}

// Rows the writer saves are indexed soon after, by the writer itself: the
// first search after a burst has nothing left to index.
TEST_F(UrlIndexTest, TheWriterIndexesTheRowsItSavesWithoutWaitingForAListing) {
  SessionRepository repo(pool_, dir_.path() / "bodies");
  add_through_writer(1, 3 * static_cast<int>(url_index::kUpkeepRows) + 10);
  add_through_writer(10000, 10005);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (query("SELECT COUNT(*) FROM session_url_pending") != "0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  expect_in_step();
}

// Listings that run while the writer saves rows and indexes them: each finds
// every row saved before it began, none twice, and counts what it lists.
TEST_F(UrlIndexTest, ListingsWhileRowsArriveFindEachSavedRowOnce) {
  auto repo = std::make_shared<SessionRepository>(pool_, dir_.path() / "bodies");
  constexpr int kRows = 6000;
  std::atomic<int> saved{0};
  std::thread writer([&] {
    for (int from = 1; from <= kRows; from += 150) {
      add_through_writer(from, from + 149);
      saved = from + 149;
    }
  });
  // Rows whose URL holds "host3.test" (i % 7 == 3), by the search and by the
  // domain filter, which the index alone answers.
  const auto check = [&](int before, bool by_search) {
    core::SessionFilter filter;
    if (by_search) {
      filter.query.emplace().search = "host3.test";
    } else {
      filter.domain = "host3.test";
    }
    filter.page_size = kRows;
    auto listed = repo->list_sessions(filter);
    ASSERT_TRUE(listed) << listed.error();
    std::set<int> seen;
    for (const auto& s : listed->sessions) {
      const int i = std::stoi(s.id.substr(1));
      EXPECT_EQ(i % 7, 3) << s.id;
      EXPECT_TRUE(seen.insert(i).second) << s.id << " twice";
    }
    EXPECT_EQ(listed->total, listed->sessions.size());
    for (int i = 3; i <= before; i += 7) {
      if (!seen.contains(i)) {
        ADD_FAILURE() << "s" << i << " missed, saved before the listing (" << before << " saved)";
        break;
      }
    }
  };
  int listings = 0;
  while (saved.load() < kRows) {
    const int before = saved.load();
    check(before, listings % 2 == 0);
    ++listings;
    if (::testing::Test::HasFailure()) break;
  }
  writer.join();
  check(kRows, true);
  check(kRows, false);
  EXPECT_GT(listings, 0);
}

TEST_F(UrlIndexTest, WithoutTheMigrationsTheIndexIsAbsent) {
  auto pool = open_storage_pool(dir_.path() / "bare.db", PoolSettings{1, 5, false});
  ASSERT_TRUE(pool);
  auto lease = (*pool)->get();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(url_index::present(**lease));
}

}  // namespace
}  // namespace vantrel::storage
