// The build step that embeds the interface, run on a folder of its own: the
// table it writes, the hashes, and a blob from which each file expands to
// what the program serves.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/content_policy.hpp"
#include "shell/embedded_files.hpp"
#include "shell/inline_sources.hpp"

namespace embed_interface_test {

namespace fs = std::filesystem;
namespace shell = vantrel::app::shell;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int run_tool(const fs::path& folder, const fs::path& cpp, const fs::path& bin) {
  const std::string args[] = {VANTREL_EMBED_TOOL, folder.string(), cpp.string(), bin.string()};
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EmbedInterfaceTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantrel-embed-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(EmbedInterfaceTest, EveryFileIsStoredCompressedWithItsHashesAndExpandsToWhatIsServed) {
  const fs::path dist = root_ / "dist";
  const std::string page =
      "<!DOCTYPE html><script type=\"module\" src=\"/assets/a.js\"></script><script>boot()</script>"
      "<style>b{}</style>";
  const std::string script = "export const a = \"\\\"quoted\\\"\";\n";
  const std::string binary("\x89PNG\r\n\x1a\n\0\1\2", 11);
  write(dist / "index.html", page);
  write(dist / "assets" / "a.js", script);
  write(dist / "assets" / "b \"q\".png", binary);
  write(dist / "min" / "vs" / "loader.js", std::string(50000, 'x'));
  ASSERT_EQ(run_tool(dist, root_ / "out.cpp", root_ / "out.bin"), 0);

  const std::string cpp = read(root_ / "out.cpp");
  const std::string blob = read(root_ / "out.bin");
  EXPECT_NE(cpp.find(".incbin \\\"" + (root_ / "out.bin").string() + "\\\""), std::string::npos) << cpp;

  // {"key", offset, stored size, size} in key order, the blob read in order.
  const std::regex row(R"re(\{"((?:[^"\\]|\\.)*)", (\d+)u, (\d+)u, (\d+)u\},)re");
  std::vector<std::string> keys;
  std::map<std::string, std::string> expanded;
  std::size_t next = 0;
  for (auto it = std::sregex_iterator(cpp.begin(), cpp.end(), row); it != std::sregex_iterator(); ++it) {
    std::string key = (*it)[1];
    key = std::regex_replace(key, std::regex(R"(\\")"), "\"");
    const std::size_t offset = std::stoul((*it)[2]);
    const std::size_t stored = std::stoul((*it)[3]);
    const std::size_t size = std::stoul((*it)[4]);
    EXPECT_EQ(offset, next) << key;
    next = offset + stored;
    ASSERT_LE(next, blob.size());
    keys.push_back(key);
    const auto content =
        shell::expand(shell::EmbeddedFile{keys.back(), std::string_view(blob).substr(offset, stored), true, size});
    ASSERT_TRUE(content) << key;
    expanded[key] = *content;
  }
  EXPECT_EQ(next, blob.size());
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/a.js", "/assets/b \"q\".png", "/index.html", "/min/vs/loader.js"}));
  EXPECT_LT(blob.size(), 1000u);  // the 50,000 "x" compress
  EXPECT_EQ(expanded["/assets/a.js"], script);
  EXPECT_EQ(expanded["/assets/b \"q\".png"], binary);
  EXPECT_EQ(expanded["/index.html"], shell::prepare_page(page).text);
  EXPECT_NE(expanded["/index.html"].find(shell::kStyleNonceToken), std::string::npos);

  // One hash per script file, and the page's inline script's.
  EXPECT_NE(cpp.find(shell::sha256_source(script)), std::string::npos);
  EXPECT_NE(cpp.find(shell::sha256_source(std::string(50000, 'x'))), std::string::npos);
  EXPECT_NE(cpp.find("{\"/index.html\", kPage0}"), std::string::npos);
  EXPECT_NE(cpp.find(shell::sha256_source("boot()")), std::string::npos);
}

TEST_F(EmbedInterfaceTest, AMissingFolderGivesAnEmptyTable) {
  ASSERT_EQ(run_tool(root_ / "none", root_ / "out.cpp", root_ / "out.bin"), 0);
  EXPECT_NE(read(root_ / "out.cpp").find("DistTable dist_table() { return {}; }"), std::string::npos);
  EXPECT_TRUE(read(root_ / "out.bin").empty());
}

}  // namespace embed_interface_test
