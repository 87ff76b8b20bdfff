#include "shell/interface_file.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

  // The token lasts across runs, so another process's file may carry this
  // one's token: only the process it names removes it.
  const InterfaceInfo other_process{"http://127.0.0.1:4300/", 4300, mine.token, static_cast<std::uint32_t>(::getppid())};
  ASSERT_TRUE(vantrel::app::shell::write_interface_file(file, other_process));
  vantrel::app::shell::remove_interface_file(file, mine.token);
  EXPECT_TRUE(fs::exists(file));
  const InterfaceInfo this_process{"http://127.0.0.1:4300/", 4300, mine.token, static_cast<std::uint32_t>(::getpid())};
  ASSERT_TRUE(vantrel::app::shell::write_interface_file(file, this_process));
  vantrel::app::shell::remove_interface_file(file, mine.token);
  EXPECT_FALSE(fs::exists(file));
}

// A file names a live instance only while a copy of this program runs under
// its pid: this process, a process of another program, a missing pid and a
// gone process all leave it free to take.
TEST_F(InterfaceFileTest, NamesALiveInstanceOnlyWhileACopyRunsUnderItsPid) {
  namespace shell = vantrel::app::shell;
  const fs::path file = root_ / ".vantrel" / "interface.json";
  EXPECT_EQ(shell::live_instance_in(file), std::nullopt) << "no file";
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto write_with = [&](std::optional<std::uint32_t> pid) {
    ASSERT_TRUE(shell::write_interface_file(file, InterfaceInfo{"http://127.0.0.1:4100/", 4100, "t", pid}));
  };
  write_with(static_cast<std::uint32_t>(copy));
  EXPECT_EQ(shell::live_instance_in(file), std::optional<std::uint32_t>(static_cast<std::uint32_t>(copy)));
  EXPECT_EQ(shell::read_interface_file(file)->pid, std::optional<std::uint32_t>(static_cast<std::uint32_t>(copy)));
  write_with(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(shell::live_instance_in(file), std::nullopt) << "this process";
  write_with(std::nullopt);
  EXPECT_EQ(shell::live_instance_in(file), std::nullopt) << "no pid";
  write_with(1);
  EXPECT_EQ(shell::live_instance_in(file), std::nullopt) << "another program";
  ::kill(copy, SIGKILL);
  ::waitpid(copy, nullptr, 0);
  write_with(static_cast<std::uint32_t>(copy));
  EXPECT_EQ(shell::live_instance_in(file), std::nullopt) << "gone";
  EXPECT_EQ(shell::own_interface_file_path(file, 42), root_ / ".vantrel" / "interface-42.json");
}

// Any copy's file in the folder tells of a live copy, the shared one or one of
// its own; files of other names, this process's own and a gone copy's do not.
TEST_F(InterfaceFileTest, FindsALiveCopyByAnyInterfaceFileInTheFolder) {
  namespace shell = vantrel::app::shell;
  const fs::path folder = root_ / ".vantrel";
  EXPECT_EQ(shell::live_instance_among(folder), std::nullopt) << "no folder";
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto write = [&](const fs::path& file, std::uint32_t pid) {
    ASSERT_TRUE(shell::write_interface_file(file, InterfaceInfo{"http://127.0.0.1:4100/", 4100, "t", pid}));
  };
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto other = static_cast<std::uint32_t>(copy);
  write(folder / "interface.json", me);
  write(folder / "interfaces.json", other);
  write(folder / "interface-1.json.bak", other);
  EXPECT_EQ(shell::live_instance_among(folder), std::nullopt) << "only this process and other names";
  write(shell::own_interface_file_path(folder / "interface.json", other), other);
  EXPECT_EQ(shell::live_instance_among(folder), std::optional<std::uint32_t>(other)) << "a copy's own file";
  fs::remove(shell::own_interface_file_path(folder / "interface.json", other));
  write(folder / "interface.json", other);
  EXPECT_EQ(shell::live_instance_among(folder), std::optional<std::uint32_t>(other)) << "the shared file";
  ::kill(copy, SIGKILL);
  ::waitpid(copy, nullptr, 0);
  EXPECT_EQ(shell::live_instance_among(folder), std::nullopt) << "gone";
}

}  // namespace
