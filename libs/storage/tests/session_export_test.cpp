#include "storage/session_export.hpp"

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
using testing_support::ListThenDelete;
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
        EXPECT_EQ(logs.messages(kPcap), std::vector<std::string>{"Exporting 0 sessions to PCAP"});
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
  const auto listing = storage_.list_sessions(std::nullopt);
  ASSERT_TRUE(listing);
  EXPECT_EQ(slurp(p), core::serialize_summaries_pretty(listing->sessions));
  EXPECT_EQ(parse(slurp(p))[0]["id"], "s3");
  EXPECT_EQ(storage_.calls(SessionOp::GetSession), 0u);
  EXPECT_TRUE(logs.contains("Exported 3 sessions to JSON: " + p));
  EXPECT_FALSE(logs.contains("Export limited"));
}

TEST_F(SessionExportTest, MoreThanOnePageExportsTheNewestAndSaysSo) {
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
    EXPECT_EQ(*outcome, (ExportOutcome{200, 203}));
    EXPECT_EQ(logs.count_containing("Export limited to the newest 200 of 203 sessions"), 1u) << logs.joined();
    EXPECT_TRUE(logs.contains("WARNING vantrel_lib::api::commands: Export limited")) << logs.joined();
    const std::string written = slurp(p);
    switch (c.format) {
      case ExportFormat::Json: {
        const auto list = parse(written);
        ASSERT_EQ(list.size(), 200u);
        EXPECT_EQ(list.front()["id"], "s203");
        EXPECT_EQ(list.back()["id"], "s4");
        break;
      }
      case ExportFormat::Har: {
        const auto entries = parse(written)["log"]["entries"];
        ASSERT_EQ(entries.size(), 200u);
        EXPECT_EQ(entries.back()["request"]["url"], "https://example.com/4");
        break;
      }
      case ExportFormat::Pcap:
        EXPECT_NE(written.find("GET /203 HTTP/1.1"), std::string::npos);
        EXPECT_NE(written.find("GET /4 HTTP/1.1"), std::string::npos);
        EXPECT_EQ(written.find("GET /3 HTTP/1.1"), std::string::npos);
        break;
    }
  }
}

TEST_F(SessionExportTest, ListingFailureMessagesPerFormatAndNoFileTouched) {
  store(1);
  const struct {
    ExportFormat format;
    const char* message;
  } cases[] = {
      {ExportFormat::Json, "Failed to list sessions: Database error: Failed to count sessions: locked"},
      {ExportFormat::Har, "Failed to create HAR: Database error: Failed to count sessions: locked"},
      {ExportFormat::Pcap, "Failed to create PCAP: Failed to list sessions: Database error: Failed to count sessions: locked"},
  };
  const std::string p = path("keep.txt");
  std::ofstream(p) << "previous export";
  for (const auto& c : cases) {
    storage_.fail_next(SessionOp::ListSessions, utils::ProxyError::database_error("Failed to count sessions: locked"));
    auto outcome = export_logs_impl(storage_, p, c.format);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.message);
    EXPECT_EQ(slurp(p), "previous export");
  }
}

TEST_F(SessionExportTest, HarFetchFailureWritesNoFile) {
  store(2);
  storage_.fail_next(SessionOp::GetSession, utils::ProxyError::database_error("Failed to find session: disk I/O error"));
  const std::string p = path("none.har");
  auto outcome = export_logs_impl(storage_, p, ExportFormat::Har);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to create HAR: Database error: Failed to find session: disk I/O error");
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(SessionExportTest, SessionGoneBeforeItsFetchIsLeftOut) {
  ListThenDelete storage;
  storage.doomed = "s2";
  for (std::size_t i = 1; i <= 3; ++i) ASSERT_TRUE(storage.store_session(session(i)));

  LogCapture logs;
  auto har = export_logs_impl(storage, path("g.har"), ExportFormat::Har);
  ASSERT_TRUE(har) << har.error();
  EXPECT_EQ(har->exported, 2u);
  EXPECT_EQ(parse(slurp(path("g.har")))["log"]["entries"].size(), 2u);
  // The temporary folder's random name can hold "s2" too: look for the session's own mention.
  EXPECT_FALSE(logs.contains("Session s2")) << logs.joined();

  ASSERT_TRUE(storage.store_session(session(2)));
  auto pcap = export_logs_impl(storage, path("g.pcap"), ExportFormat::Pcap);
  ASSERT_TRUE(pcap) << pcap.error();
  EXPECT_EQ(pcap->exported, 2u);
  EXPECT_TRUE(logs.contains("WARNING vantrel_storage::pcap: Session s2 not found")) << logs.joined();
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

}  // namespace
}  // namespace vantrel::storage
