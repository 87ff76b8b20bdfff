#include "shell/interface_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using vantrel::app::shell::InterfaceInfo;

class InterfaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantrel-interface-file-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_bits(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
  }

  fs::path root_;
};

TEST_F(InterfaceFileTest, IsPrivateAndRemovedOnlyByTheServerItNames) {
  const fs::path file = root_ / ".vantrel" / "interface.json";
  const InterfaceInfo mine{"http://127.0.0.1:4100/", 4100, std::string(64, 'a')};
  ASSERT_TRUE(vantrel::app::shell::write_interface_file(file, mine));
  EXPECT_EQ(mode_bits(file), 0600u);
  EXPECT_EQ(mode_bits(file.parent_path()), 0700u);
  const std::string text = text_of(file);
  EXPECT_LT(text.find("\"url\""), text.find("\"port\": 4100"));
  EXPECT_LT(text.find("\"port\""), text.find("\"token\": \"" + mine.token + "\""));

  // A later instance in the same home wrote its own: this one's exit leaves it.
  const InterfaceInfo later{"http://127.0.0.1:4200/", 4200, std::string(64, 'b')};
  ASSERT_TRUE(vantrel::app::shell::write_interface_file(file, later));
  vantrel::app::shell::remove_interface_file(file, mine.token);
  EXPECT_TRUE(fs::exists(file));
  vantrel::app::shell::remove_interface_file(file, later.token);
  EXPECT_FALSE(fs::exists(file));
  // Gone already: nothing to do.
  vantrel::app::shell::remove_interface_file(file, later.token);
}

}  // namespace
