#include "api/body_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"

namespace body_export_test {
namespace {

namespace fs = std::filesystem;
namespace bs = vantrel::core::body_storage;
using vantrel::app::api::body_export::body_file_name;
using vantrel::app::api::body_export::export_body;
using vantrel::core::BodyStorage;
using vantrel::core::BodyType;
using vantrel::platform::testing_support::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

BodyStorage memory(std::string_view text) { return bs::Memory{std::vector<std::uint8_t>(text.begin(), text.end())}; }

class BodyExport : public testing::Test {
 protected:
  fs::path cache() const { return dir_.path() / "cache"; }
  fs::path target() const { return dir_.path() / "out"; }
  void SetUp() override { fs::create_directories(cache()); }

  TempDir dir_;
};

TEST_F(BodyExport, AMemoryBodyIsWrittenUnderTheSessionsNameAndAnEarlierExportIsReplaced) {
  EXPECT_EQ(body_file_name("SES1", BodyType::Request), "SES1_request.body");
  const fs::path deep = target() / "a" / "b";
  const auto first = export_body("SES1", BodyType::Response, memory("first"), std::nullopt, deep.string());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (deep / "SES1_response.body").string());
  EXPECT_EQ(read(*first), "first");

  const auto again = export_body("SES1", BodyType::Response, memory("second"), std::nullopt, deep.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read(*again), "second");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(entries(deep), std::vector<std::string>{"SES1_response.body"});

  const auto empty = export_body("SES2", BodyType::Request, memory(""), std::nullopt, deep.string());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST_F(BodyExport, AFileBodyIsCopiedUnderItsOwnNameAndStaysInTheCache) {
  write(cache() / "abc.body", "cached bytes");
  const BodyStorage body = bs::File{cache() / "abc.body"};
  const auto copied = export_body("SES1", BodyType::Response, body, cache() / "abc.body", target().string());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, (target() / "abc.body").string());
  EXPECT_EQ(read(*copied), "cached bytes");
  EXPECT_EQ(read(cache() / "abc.body"), "cached bytes");
}

TEST_F(BodyExport, MissingBodiesAndSourcesAreReportedAfterTheFolderIsMade) {
  const auto none = export_body("SES1", BodyType::Request, bs::None{}, std::nullopt, target().string());
  EXPECT_EQ(none, std::unexpected(std::string("No body data available for export")));
  EXPECT_TRUE(fs::is_directory(target()));

  const BodyStorage gone = bs::File{cache() / "gone.body"};
  EXPECT_EQ(export_body("SES1", BodyType::Request, gone, cache() / "gone.body", target().string()),
            std::unexpected("Body file not found: " + (cache() / "gone.body").string()));
  // A stored path that leads out of the cache is never read.
  write(dir_.path() / "secret", "secret");
  const BodyStorage outside = bs::File{cache() / ".." / "secret"};
  EXPECT_EQ(export_body("SES1", BodyType::Request, outside, std::nullopt, target().string()),
            std::unexpected("Body file not found: " + (cache() / ".." / "secret").string()));
  EXPECT_TRUE(entries(target()).empty());
}

TEST_F(BodyExport, ALinkUnderTheNameIsReplacedNotFollowed) {
  fs::create_directories(target());
  const fs::path victim = dir_.path() / "victim";
  write(victim, "keep me");
  fs::create_symlink(victim, target() / "SES1_response.body");
  const auto written = export_body("SES1", BodyType::Response, memory("body"), std::nullopt, target().string());
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(fs::is_symlink(*written));
  EXPECT_EQ(read(*written), "body");
  EXPECT_EQ(read(victim), "keep me");
}

TEST_F(BodyExport, NamesAndFoldersThatWouldLeadElsewhereAreRefused) {
  struct Case {
    const char* name;
    std::string session_id;
    std::string target_dir;
    std::string error;
  };
  const std::string out = target().string();
  const Case cases[] = {
      {"slash in the id", "../../escape", out,
       "Failed to write body file: the session id cannot name a file in the target directory"},
      {"NUL in the id", std::string("a\0b", 3), out,
       "Failed to write body file: the session id cannot name a file in the target directory"},
      {"NUL in the folder", "SES1", out + std::string("\0/etc", 5),
       "Failed to create target directory: the path contains a NUL byte"},
      {"no folder", "SES1", "", "Failed to create target directory: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(export_body(c.session_id, BodyType::Request, memory("x"), std::nullopt, c.target_dir),
              std::unexpected(c.error));
  }
  EXPECT_TRUE(entries(target()).empty());
  EXPECT_TRUE(entries(dir_.path()) == (std::vector<std::string>{"cache", "out"}));
}

TEST_F(BodyExport, AReadOnlyFolderFailsWithTheSystemsErrorAndKeepsWhatWasThere) {
  // Root writes into folders without write permission; sysfs refuses new
  // files even to root.
  fs::path read_only = "/sys/kernel";
  if (::geteuid() != 0) {
    read_only = target();
    fs::create_directories(read_only);
    write(read_only / "SES1_request.body", "earlier");
    ASSERT_EQ(::chmod(read_only.c_str(), 0500), 0);
  }
  const auto denied = export_body("SES1", BodyType::Request, memory("new"), std::nullopt, read_only.string());
  EXPECT_EQ(denied, std::unexpected(std::string("Failed to write body file: Permission denied (os error 13)")));
  if (::geteuid() != 0) {
    EXPECT_EQ(read(read_only / "SES1_request.body"), "earlier");
    EXPECT_EQ(entries(read_only), std::vector<std::string>{"SES1_request.body"});
    ::chmod(read_only.c_str(), 0700);
  }

  // A file where a folder of the path should be.
  write(dir_.path() / "plain", "x");
  const auto blocked =
      export_body("SES1", BodyType::Request, memory("x"), std::nullopt, (dir_.path() / "plain" / "sub").string());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create target directory: ")) << blocked.error();
}

}  // namespace
}  // namespace body_export_test
