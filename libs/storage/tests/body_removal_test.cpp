#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "pool_queries.hpp"
#include "storage/body_files.hpp"
#include "storage/session_repo.hpp"

namespace vantrel::storage {
namespace {

namespace fs = std::filesystem;
using detail::BodyRefs;
using platform::testing_support::TempDir;
using Clock = std::chrono::steady_clock;

void put_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Rows naming files on both sides, as many as `rows` (enough for several
// threads when large); the files made in `dir`.
std::vector<BodyRefs> files_of_rows(const fs::path& dir, int rows) {
  std::vector<BodyRefs> refs;
  for (int i = 0; i < rows; ++i) {
    const std::string q = "q" + std::to_string(i) + ".body";
    const std::string r = (dir / ("r" + std::to_string(i) + ".body")).string();
    put_file(dir / q, "q");
    put_file(r, "r");
    refs.push_back(BodyRefs{q, r});
  }
  return refs;
}

// A clear reads no row for its files only when the cache holds nothing a
// stored path could name: any file, folder or link there, whatever its name,
// counts; the list of files left for later does not.
TEST(BodyRemovalTest, TheCacheHoldsNoFilesOnlyWhenNothingButTheListIsThere) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& cache);
    bool none;
  };
  const Case cases[] = {
      {"no folder", [](const fs::path&) {}, true},
      {"empty", [](const fs::path& c) { fs::create_directories(c); }, true},
      {"the list alone",
       [](const fs::path& c) { detail::note_unremoved_body_files(c, std::vector<std::string>{"a.body"}); }, true},
      {"a body file", [](const fs::path& c) { put_file(c / "x_1.body", "x"); }, false},
      {"another name", [](const fs::path& c) { put_file(c / "capture.bin", "x"); }, false},
      {"a folder", [](const fs::path& c) { fs::create_directories(c / "sub"); }, false},
      {"a link", [](const fs::path& c) { fs::create_symlink("/nonexistent", c / "l.body"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path cache = dir.path() / "body_cache";
    if (std::string_view(c.name) != "no folder") fs::create_directories(cache);
    c.make(cache);
    EXPECT_EQ(detail::holds_no_files(cache), c.none);
  }
}

TEST(BodyRemovalTest, RemovalStopsAtItsDeadlineAndHandsBackWhatItLeft) {
  struct Case {
    const char* name;
    int rows;
    bool in_time;
  };
  for (const Case c : {Case{"few, in time", 3, true}, Case{"few, too late", 3, false},
                       Case{"many, in time", 5000, true}, Case{"many, too late", 5000, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto refs = files_of_rows(dir.path(), c.rows);
    const auto deadline = c.in_time ? Clock::time_point::max() : Clock::now() - std::chrono::seconds(1);
    auto left = detail::remove_body_files(dir.path(), refs, deadline);
    if (c.in_time) {
      EXPECT_TRUE(left.empty());
      EXPECT_TRUE(names_in(dir.path()).empty());
    } else {
      EXPECT_EQ(names_in(dir.path()).size(), static_cast<std::size_t>(2 * c.rows));
      std::vector<std::string> expected;
      for (const BodyRefs& r : refs) expected.insert(expected.end(), {*r.request, *r.response});
      std::sort(expected.begin(), expected.end());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, expected);
    }
  }
}

class LeftBodyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_storage_pool(dir_.path() / "db" / "vantrel.db", PoolSettings{});
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    repo_ = SessionRepository::create(pool_, cache_dir());
    testing_support::exec_sql(*pool_,
                              "INSERT INTO connections (id, client_addr, protocol, state, created_at) VALUES "
                              "('c1', '127.0.0.1:5000', 'http', 'active', 1)");
  }

  fs::path cache_dir() const { return dir_.path() / "body_cache"; }

  void add_row(const std::string& id, const std::string& response_path, bool kept) {
    put_file(cache_dir() / fs::path(response_path).filename(), "body");
    testing_support::exec_sql(
        *pool_, "INSERT INTO sessions (id, connection_id, protocol, method, url, status_code, request_headers, "
                "request_body_type, response_headers, response_body_type, response_body_path, timing_json, "
                "created_at, updated_at, is_important) VALUES ('" +
                    id + "', 'c1', 'http', 'GET', 'u', 200, '{}', 'none', '{}', 'file', '" + response_path +
                    "', '{}', 1, 1, " + (kept ? "1" : "0") + ")");
  }

  TempDir dir_;
  DbPool pool_;
  std::shared_ptr<SessionRepository> repo_;
};

// A clear whose time for the files is up deletes the rows all the same and
// leaves the files listed; the next start removes them (young as they are),
// never a file a row still names, and forgets the list.
TEST_F(LeftBodyFilesTest, FilesAClearHadNoTimeForGoAtTheNextStart) {
  add_row("gone-bare", "bare.body", false);
  add_row("gone-absolute", (cache_dir() / "absolute.body").string(), false);
  add_row("kept", "kept.body", true);
  put_file(cache_dir() / "young-orphan.body", "x");

  repo_->set_body_removal_budget(std::chrono::milliseconds(0));
  auto cleared = repo_->clear_unsaved_sessions();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 2u);
  EXPECT_EQ(testing_support::scalar_sql(*pool_, "SELECT group_concat(id) FROM sessions"), "kept");
  EXPECT_EQ(names_in(cache_dir()), (std::vector<std::string>{"absolute.body", "bare.body", "kept.body",
                                                             "unremoved-bodies.list", "young-orphan.body"}));

  // A row that names a listed file again keeps it.
  add_row("again", "bare.body", false);
  auto restarted = SessionRepository::create(pool_, cache_dir());
  EXPECT_EQ(names_in(cache_dir()), (std::vector<std::string>{"bare.body", "kept.body", "young-orphan.body"}));
}

// Only whole lines that name body files count: a line a crash cut short, or
// one naming some other file, removes nothing.
TEST_F(LeftBodyFilesTest, TheListNamesOnlyWholeLinesOfBodyFiles) {
  for (const char* name : {"listed.body", "notes.txt", "cut.bo", "cut.body"}) put_file(cache_dir() / name, "x");
  put_file(cache_dir() / "unremoved-bodies.list", "listed.body\nnotes.txt\ncut.bo\n" + cache_dir().string() +
                                                      "/../outside.body\ncut.body");
  put_file(dir_.path() / "outside.body", "x");
  auto restarted = SessionRepository::create(pool_, cache_dir());
  EXPECT_EQ(names_in(cache_dir()), (std::vector<std::string>{"cut.bo", "cut.body", "notes.txt"}));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.body"));
}

}  // namespace
}  // namespace vantrel::storage
