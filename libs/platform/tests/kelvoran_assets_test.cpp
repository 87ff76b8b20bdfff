#include "platform/kelvoran_assets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/app_config.hpp"
#include "platform/app_icon.hpp"
#include "platform_test_support.hpp"
#include "support/log_capture.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::string_view kTarget = "vantrel_platform::kelvoran_assets";

const std::string& favicon() {
  const auto& ico = app_icon_ico();
  static const std::string none;
  return ico ? *ico : none;
}

std::string page_in(const fs::path& data_dir) { return read_file(data_dir / "kelvoran" / "index.html"); }

TEST(KelvoranAssetsTest, CreatesAMissingDataDirectoryWithTheFolderAndBothFiles) {
  TempDir tmp;
  const fs::path data = tmp.path() / "not" / "yet" / "data";
  vantrel::testing_support::LogCapture logs;
  write_kelvoran_assets(data);
  EXPECT_TRUE(logs.messages(kTarget).empty()) << logs.joined();
  const fs::path dir = data / "kelvoran";
  ASSERT_TRUE(fs::is_directory(dir));
  for (const fs::path& made : {dir, data, data.parent_path(), data.parent_path().parent_path()}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_FALSE(page_in(data).empty());
  ASSERT_FALSE(favicon().empty());
  EXPECT_EQ(read_file(dir / "favicon.ico"), favicon());
}

TEST(KelvoranAssetsTest, AFileInTheFoldersPlaceStopsWithOneWarning) {
  TempDir tmp;
  write_file(tmp.path() / "kelvoran", "mine");
  vantrel::testing_support::LogCapture logs;
  write_kelvoran_assets(tmp.path());
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << logs.joined();
  EXPECT_EQ(lines[0], "WARNING vantrel_platform::kelvoran_assets: Failed to create kelvoran directory: File exists "
                      "(os error 17)");
  EXPECT_EQ(read_file(tmp.path() / "kelvoran"), "mine");
  // Nothing else was written anywhere.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(KelvoranAssetsTest, APageThatCannotBeWrittenIsReportedAndTheIconStillWritten) {
  struct Case {
    const char* name;
    bool needs_modes;  // root ignores file modes
    void (*block)(const fs::path& page);
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"read-only page", true,
       [](const fs::path& page) {
         write_file(page, "kept");
         ASSERT_EQ(::chmod(page.c_str(), 0444), 0);
       },
       "Permission denied (os error 13)"},
      {"folder in the page's place", false,
       [](const fs::path& page) {
         fs::create_directories(page);
         write_file(page / "inside", "kept");
       },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_modes && ::geteuid() == 0) continue;
    TempDir tmp;
    const fs::path dir = tmp.path() / "kelvoran";
    c.block(dir / "index.html");
    vantrel::testing_support::LogCapture logs;
    write_kelvoran_assets(tmp.path());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << logs.joined();
    EXPECT_EQ(lines[0],
              "WARNING vantrel_platform::kelvoran_assets: Failed to write kelvoran index.html: " + std::string(c.error));
    EXPECT_EQ(read_file(fs::is_directory(dir / "index.html") ? dir / "index.html" / "inside" : dir / "index.html"),
              "kept");
    EXPECT_EQ(read_file(dir / "favicon.ico"), favicon());
  }
}

TEST(KelvoranAssetsTest, AnIconThatCannotBeWrittenIsReportedAfterThePage) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "kelvoran";
  fs::create_directories(dir / "favicon.ico");
  vantrel::testing_support::LogCapture logs;
  write_kelvoran_assets(tmp.path());
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << logs.joined();
  EXPECT_EQ(lines[0], "WARNING vantrel_platform::kelvoran_assets: Failed to write kelvoran favicon.ico: Is a directory "
                      "(os error 21)");
  EXPECT_FALSE(page_in(tmp.path()).empty());
}

TEST(KelvoranAssetsTest, EveryRunRestoresChangedAndDeletedFiles) {
  TempDir tmp;
  write_kelvoran_assets(tmp.path());
  const std::string page = page_in(tmp.path());
  const fs::path dir = tmp.path() / "kelvoran";
  // A longer edited page is cut back to the fixed text, a deleted icon returns.
  write_file(dir / "index.html", page + page + "edited");
  fs::remove(dir / "favicon.ico");
  vantrel::testing_support::LogCapture logs;
  write_kelvoran_assets(tmp.path());
  EXPECT_TRUE(logs.messages(kTarget).empty()) << logs.joined();
  EXPECT_EQ(page_in(tmp.path()), page);
  EXPECT_EQ(read_file(dir / "favicon.ico"), favicon());
}

TEST(KelvoranAssetsTest, TheProcessWideDataDirectoryIsUsed) {
  TempDir tmp;
  const fs::path moved = tmp.path() / "moved";
  write_file(tmp.path() / "config.yaml", "directories:\n  base_dir: " + moved.string() + "\n");
  ScopedEnv dir(kPlatformDirVar, tmp.path().string());
  // The process-wide record is loaded once; in a process where something else
  // loaded it first this test cannot steer it (and must not write to the real
  // data directory).
  if (global_app_config().directories.base_dir != moved.string()) GTEST_SKIP() << "configuration loaded earlier";
  write_kelvoran_assets();
  EXPECT_FALSE(page_in(moved).empty());
  EXPECT_EQ(read_file(moved / "kelvoran" / "favicon.ico"), favicon());
}

TEST(KelvoranPageTest, EveryLineEndsInCrLf) {
  TempDir tmp;
  write_kelvoran_assets(tmp.path());
  const std::string page = page_in(tmp.path());
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\r\n"));
  EXPECT_TRUE(page.ends_with("</html>\r\n"));
  std::size_t lines = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\n') {
      ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << "bare LF at " << i;
      ++lines;
    }
    if (page[i] == '\r') {
      ASSERT_TRUE(i + 1 < page.size() && page[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  EXPECT_GT(lines, 50u);
}

TEST(KelvoranPageTest, TheJsonIslandSaysKelvoran) {
  TempDir tmp;
  write_kelvoran_assets(tmp.path());
  const std::string page = page_in(tmp.path());
  const std::string open = R"(<script type="application/json" id="kelvoran">)";
  const auto start = page.find(open);
  ASSERT_NE(start, std::string::npos);
  const auto end = page.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  const auto island = nlohmann::json::parse(page.substr(start + open.size(), end - start - open.size()), nullptr,
                                            /*allow_exceptions=*/false);
  EXPECT_EQ(island, nlohmann::json({{"kelvoran", true}}));
  EXPECT_EQ(page.find("<script", end), std::string::npos) << "the only script is the data island";
}

TEST(KelvoranPageTest, HoldsTheTextsAndTheLogo) {
  TempDir tmp;
  write_kelvoran_assets(tmp.path());
  const std::string page = page_in(tmp.path());
  // In document order.
  const std::vector<std::string_view> parts = {
      R"(<meta charset="UTF-8">)",
      R"(<meta name="viewport" content="width=device-width, initial-scale=1, shrink-to-fit=no">)",
      R"(<link rel="shortcut icon" type="image/x-icon" href="/favicon.ico">)",
      R"(<script type="application/json" id="kelvoran">)",
      "<title>Vantrel Is Intercepting This Connection</title>",
      R"(<meta name="description" content="Vantrel is actively intercepting this connection to capture and analyze )"
      R"(requests and responses.">)",
      R"(<meta name="keywords" content="Vantrel, HTTP, HTTPS, Proxy, Intercept, Capture, Debug, Network Inspector">)",
      R"(<meta name="theme-color" content="#0B55E9">)",
      "<style>",
      "</head>",
      R"(<div class="content">)",
      R"(<span class="badge">Vantrel Active</span>)",
      R"(<svg class="logo" width="120" height="120" viewBox="0 0 256 256")",
      R"(aria-hidden="true">)",
      R"(<rect x="28" y="28" width="200" height="200" rx="56" fill="#0070FF"/>)",
      R"(<path d="M72 160 A72 72 0 0 1 184 160" fill="none" stroke="#FFFFFF" stroke-width="6" )"
      R"(stroke-linecap="round" opacity="0.9"/>)",
      R"(<path d="M64 128 C88 104 108 92 128 92 C148 92 168 104 192 128 C168 152 148 164 128 164 C108 164 88 152 )"
      R"(64 128 Z" fill="#FFFFFF"/>)",
      R"(<circle cx="128" cy="128" r="18" fill="none" stroke="#0070FF" stroke-width="10"/>)",
      "</svg>",
      "<h1>Vantrel is intercepting this connection</h1>",
      "<p>This response was generated by Vantrel, so the connection is being intercepted and analyzed.</p>",
      // The quotes are UTF-8; the sentence goes on on the next source line.
      "<p>All browser requests will be recorded in Vantrel. Open the \xE2\x80\x9CView\xE2\x80\x9D tab to see this "
      "request and response,\r\n      or keep browsing to capture more traffic.</p>",
  };
  std::size_t from = 0;
  for (const auto part : parts) {
    const auto at = page.find(part, from);
    ASSERT_NE(at, std::string::npos) << part;
    from = at + part.size();
  }
}

TEST(KelvoranPageTest, StyleSheetHasTheLightAndDarkColours) {
  TempDir tmp;
  write_kelvoran_assets(tmp.path());
  const std::string page = page_in(tmp.path());
  const auto dark = page.find("@media (prefers-color-scheme: dark)");
  ASSERT_NE(dark, std::string::npos);
  struct Colour {
    std::string_view property, light, dark;
  };
  const std::vector<Colour> colours = {
      {"--bg-start", "#0b55e9", "#0b1a3a"},
      {"--bg-end", "#0a3ca8", "#0b1024"},
      {"--card-bg", "rgba(255, 255, 255, 0.9)", "rgba(15, 23, 42, 0.9)"},
      {"--card-border", "rgba(15, 23, 42, 0.08)", "rgba(148, 163, 184, 0.12)"},
      {"--text-main", "#0f172a", "#e2e8f0"},
      {"--text-subtle", "#475569", "#cbd5f5"},
      {"--badge-bg", "rgba(15, 23, 42, 0.06)", "rgba(148, 163, 184, 0.12)"},
      {"--badge-text", "#0f172a", "#e2e8f0"},
  };
  for (const auto& c : colours) {
    const auto light_at = page.find(std::string(c.property) + ": " + std::string(c.light) + ";");
    EXPECT_LT(light_at, dark) << c.property;
    EXPECT_NE(page.find(std::string(c.property) + ": " + std::string(c.dark) + ";", dark), std::string::npos)
        << c.property;
  }
  for (const std::string_view rule : {
           "radial-gradient(1200px 600px at 20% 0%, #2a7bff, transparent 60%)",
           "linear-gradient(135deg, var(--bg-start), var(--bg-end))",
           R"(font-family: "DM Sans", Arial, sans-serif;)",
           "box-shadow: 0 24px 80px rgba(15, 23, 42, 0.25);",
           "backdrop-filter: blur(6px);",
           "@media (max-width: 640px)",
       }) {
    EXPECT_NE(page.find(rule), std::string::npos) << rule;
  }
}

}  // namespace
}  // namespace vantrel::platform
