#include "storage/session_export.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "support/fake_session_storage.hpp"
#include "support/log_capture.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::storage {
namespace {

namespace fs = std::filesystem;
using core::ExportFormat;
using platform::testing_support::TempDir;
using testing_support::FakeSessionStorage;
using testing_support::LogCapture;
using testing_support::SessionOp;

constexpr const char* kCommands = "vantrel_lib::api::commands";
constexpr const char* kPcap = "vantrel_storage::pcap";

core::SessionRecord session(std::size_t n) {
  core::SessionRecord r;
  r.id = "s" + std::to_string(n);
  r.connection_id = "conn";
  r.protocol = "https";
  r.method = "GET";
  r.url = "https://example.com/" + std::to_string(n);
  r.status_code = 200;
  r.created_at = 1'700'000'000'000 + n * 1000;
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

utils::json::Value parse(const std::string& text) {
  auto v = utils::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(utils::json::Value{});
}

class SessionExportTest : public ::testing::Test {
 protected:
  void store(std::size_t count) {
    for (std::size_t i = 1; i <= count; ++i) ASSERT_TRUE(storage_.store_session(session(i)));
  }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  FakeSessionStorage storage_;
};

TEST_F(SessionExportTest, NothingStoredGivesEmptyDocumentsAndCountsOfZero) {
  const struct {
    ExportFormat format;
    const char* file;
    const char* done;
  } cases[] = {
      {ExportFormat::Json, "e.json", "Exported 0 sessions to JSON: "},
      {ExportFormat::Har, "e.har", "Exported 0 sessions to HAR: "},
      {ExportFormat::Pcap, "e.pcap", "Exported sessions to PCAP: "},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const std::string p = path(c.file);
    auto outcome = export_logs_impl(storage_, p, c.format);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (ExportOutcome{0, 0}));
    EXPECT_EQ(logs.messages(kCommands),
              (std::vector<std::string>{fmt::format("export_logs command invoked: path={}, format={}", p,
                                                    core::export_format_name(c.format)),
                                        c.done + p}));
    const std::string written = slurp(p);
    switch (c.format) {
      case ExportFormat::Json: EXPECT_EQ(written, "[]"); break;
      case ExportFormat::Har: {
        const auto doc = parse(written);
        EXPECT_EQ(doc["log"]["version"], "1.2");
        EXPECT_EQ(doc["log"]["creator"]["name"], "Vantrel");
        EXPECT_TRUE(doc["log"]["entries"].is_array() && doc["log"]["entries"].empty());
        break;
      }
      case ExportFormat::Pcap:
        EXPECT_EQ(written.size(), 24u);
        EXPECT_TRUE(logs.messages(kPcap).empty()) << logs.joined();
        break;
    }
  }
}

TEST_F(SessionExportTest, JsonIsTheListedSummariesIndented) {
  store(3);
  LogCapture logs;
  const std::string p = path("s.json");
  auto outcome = export_logs_impl(storage_, p, ExportFormat::Json);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (ExportOutcome{3, 3}));
  core::SessionFilter oldest_first;
  oldest_first.sort_order = "asc";
  const auto listing = storage_.list_sessions(oldest_first);
  ASSERT_TRUE(listing);
  EXPECT_EQ(slurp(p), core::serialize_summaries_pretty(listing->sessions));
  EXPECT_EQ(parse(slurp(p))[0]["id"], "s1");
  EXPECT_EQ(storage_.calls(SessionOp::GetSession), 0u);
  EXPECT_TRUE(logs.contains("Exported 3 sessions to JSON: " + p));
  EXPECT_FALSE(logs.contains("Export limited"));
}

// The whole history, not the listing's first page: an export is a copy of
// what was recorded.
TEST_F(SessionExportTest, MoreThanOnePageExportsEverySessionOldestFirst) {
  store(203);
  const struct {
    ExportFormat format;
    const char* file;
  } cases[] = {{ExportFormat::Json, "p.json"}, {ExportFormat::Har, "p.har"}, {ExportFormat::Pcap, "p.pcap"}};
  for (const auto& c : cases) {
    LogCapture logs;
    const std::string p = path(c.file);
    auto outcome = export_logs_impl(storage_, p, c.format);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (ExportOutcome{203, 203}));
    EXPECT_FALSE(logs.contains("Export limited")) << logs.joined();
    const std::string written = slurp(p);
    switch (c.format) {
      case ExportFormat::Json: {
        const auto list = parse(written);
        ASSERT_EQ(list.size(), 203u);
        EXPECT_EQ(list.front()["id"], "s1");
        EXPECT_EQ(list.back()["id"], "s203");
        break;
      }
      case ExportFormat::Har: {
        const auto entries = parse(written)["log"]["entries"];
        ASSERT_EQ(entries.size(), 203u);
        EXPECT_EQ(entries.front()["request"]["url"], "https://example.com/1");
        EXPECT_EQ(entries.back()["request"]["url"], "https://example.com/203");
        break;
      }
      case ExportFormat::Pcap:
        EXPECT_NE(written.find("GET /203 HTTP/1.1"), std::string::npos);
        EXPECT_NE(written.find("GET /4 HTTP/1.1"), std::string::npos);
        EXPECT_NE(written.find("GET /1 HTTP/1.1"), std::string::npos);
        EXPECT_LT(written.find("GET /1 HTTP/1.1"), written.find("GET /203 HTTP/1.1"));
        break;
    }
  }
}

TEST_F(SessionExportTest, ListingFailureMessagesPerFormatAndNoFileTouched) {
  store(1);
  const struct {
    ExportFormat format;
    SessionOp walk;
    const char* message;
  } cases[] = {
      {ExportFormat::Json, SessionOp::ForEachSessionSummary,
       "Failed to list sessions: Database error: Failed to load sessions: locked"},
      {ExportFormat::Har, SessionOp::ForEachSession, "Failed to create HAR: Database error: Failed to load sessions: locked"},
      {ExportFormat::Pcap, SessionOp::ForEachSession,
       "Failed to create PCAP: Failed to list sessions: Database error: Failed to load sessions: locked"},
  };
  const std::string p = path("keep.txt");
  std::ofstream(p) << "previous export";
  for (const auto& c : cases) {
    storage_.fail_next(c.walk, utils::ProxyError::database_error("Failed to load sessions: locked"));
    auto outcome = export_logs_impl(storage_, p, c.format);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.message);
    EXPECT_EQ(slurp(p), "previous export");
  }
  // Nothing is left behind beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// A store whose walk fails after handing over its first session.
class FailsMidWalk : public FakeSessionStorage {
 public:
  utils::Result<void> for_each_session(utils::FunctionRef<bool(const core::SessionRecord&)> visit) const override {
    auto first = [&](const core::SessionRecord& r) {
      visit(r);
      return false;
    };
    (void)FakeSessionStorage::for_each_session(first);
    return std::unexpected(utils::ProxyError::database_error("Failed to load sessions: disk I/O error"));
  }
};

TEST_F(SessionExportTest, AStoreFailingMidWayWritesNoFile) {
  FailsMidWalk storage;
  for (std::size_t i = 1; i <= 2; ++i) ASSERT_TRUE(storage.store_session(session(i)));
  for (const auto& [format, message] :
       {std::pair{ExportFormat::Har, "Failed to create HAR: Database error: Failed to load sessions: disk I/O error"},
        std::pair{ExportFormat::Pcap,
                  "Failed to create PCAP: Failed to list sessions: Database error: Failed to load sessions: disk I/O "
                  "error"}}) {
    const std::string p = path("none");
    auto outcome = export_logs_impl(storage, p, format);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), message);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
}

// The export reads one consistent picture of the store: a session deleted
// while it runs is written as it was when the walk began.
class DeletesDuringTheWalk : public FakeSessionStorage {
 public:
  std::string doomed;
  utils::Result<void> for_each_session(utils::FunctionRef<bool(const core::SessionRecord&)> visit) const override {
    bool deleted = false;
    auto each = [&](const core::SessionRecord& r) {
      if (!deleted) deleted = delete_session(doomed).has_value();
      return visit(r);
    };
    return FakeSessionStorage::for_each_session(each);
  }
};

TEST_F(SessionExportTest, ASessionDeletedWhileTheExportRunsIsWrittenAsItWasRead) {
  DeletesDuringTheWalk storage;
  storage.doomed = "s2";
  for (std::size_t i = 1; i <= 3; ++i) ASSERT_TRUE(storage.store_session(session(i)));
  auto har = export_logs_impl(storage, path("g.har"), ExportFormat::Har);
  ASSERT_TRUE(har) << har.error();
  EXPECT_EQ(har->exported, 3u);
  EXPECT_EQ(parse(slurp(path("g.har")))["log"]["entries"][1]["request"]["url"], "https://example.com/2");
  EXPECT_FALSE(storage.record("s2"));

  // A URL the capture cannot name is left out of the PCAP with a warning.
  auto odd = session(4);
  odd.url = "::nonsense";
  ASSERT_TRUE(storage.store_session(odd));
  LogCapture logs;
  auto pcap = export_logs_impl(storage, path("g.pcap"), ExportFormat::Pcap);
  ASSERT_TRUE(pcap) << pcap.error();
  EXPECT_EQ(*pcap, (ExportOutcome{2, 3}));
  EXPECT_TRUE(logs.contains("Failed to add session s4 to PCAP: relative URL without a base")) << logs.joined();
}

TEST_F(SessionExportTest, FileErrorsAndReplacement) {
  store(2);
  const std::string missing = path("no/such/dir/x");
  const struct {
    ExportFormat format;
    const char* message;
  } cases[] = {
      {ExportFormat::Json, "Failed to write JSON file: No such file or directory (os error 2)"},
      {ExportFormat::Har, "Failed to write HAR file: No such file or directory (os error 2)"},
      {ExportFormat::Pcap, "Failed to write PCAP file: Failed to create file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto outcome = export_logs_impl(storage_, missing, c.format);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.message);
    EXPECT_FALSE(logs.contains("Exported")) << logs.joined();
  }

  // An existing, longer file is replaced, not appended to or left with a tail.
  const std::string p = path("again.json");
  std::ofstream(p) << std::string(100'000, 'x');
  ASSERT_TRUE(export_logs_impl(storage_, p, ExportFormat::Json));
  const std::string written = slurp(p);
  EXPECT_EQ(parse(written).size(), 2u);
  EXPECT_LT(written.size(), 100'000u);
  EXPECT_EQ(written.back(), ']');
}

TEST_F(SessionExportTest, HostilePathsAreRefusedAndTouchNothing) {
  store(2);
  const fs::path keep = dir_.path() / "keep.har";
  std::ofstream(keep) << "previous export";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_symlink(keep, dir_.path() / "link.har");
  const fs::path locked = dir_.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = ::geteuid() == 0;

  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {"", "the path is empty"},
      {(elsewhere / ".." / "keep.har").string(), "the path goes up a folder with \"..\""},
      {(dir_.path() / "link.har").string(), "the path is a symbolic link"},
      {keep.string() + std::string("\0.txt", 5), "the path holds a NUL character"},
      {elsewhere.string() + "/", "the path names a folder, not a file"},
      {elsewhere.string(), "Is a directory (os error 21)"},
      {(locked / "x.har").string(), root ? nullptr : "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    if (c.reason == nullptr) continue;
    for (const auto& [format, prefix] : {std::pair{ExportFormat::Har, "Failed to write HAR file: "},
                                         std::pair{ExportFormat::Json, "Failed to write JSON file: "},
                                         std::pair{ExportFormat::Pcap, "Failed to write PCAP file: Failed to create file: "}}) {
      auto outcome = export_logs_impl(storage_, c.path, format);
      ASSERT_FALSE(outcome) << c.path;
      EXPECT_EQ(outcome.error(), std::string(prefix) + c.reason) << c.path;
    }
  }
  EXPECT_EQ(slurp(keep), "previous export");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.har"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(locked));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
}

TEST_F(SessionExportTest, AWriteThatFailsLeavesTheOldFileWhole) {
  // Enough text that the export writes before it is done.
  for (std::size_t i = 1; i <= 400; ++i) {
    auto r = session(i);
    r.request_headers = {{"X-Padding", std::string(2000, 'p')}};
    ASSERT_TRUE(storage_.store_session(r));
  }
  const std::string p = path("kept.har");
  std::ofstream(p) << "previous export";
  // Files may not grow past 64 KiB: writes fail with EFBIG instead of a signal.
  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &before);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto outcome = export_logs_impl(storage_, p, ExportFormat::Har);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &before, nullptr);

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to write HAR file: File too large (os error 27)");
  EXPECT_EQ(slurp(p), "previous export");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vantrel::storage
