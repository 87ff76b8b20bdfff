#include "platform/program_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform_test_support.hpp"

namespace vantrel::platform {
namespace program_launch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-launch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits for the launched program to write `file`, whole (it renames it into place).
  std::string wait_for(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(file)) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
      std::this_thread::sleep_for(10ms);
    }
    return "<not written>";
  }

  fs::path dir_;
};

TEST_F(ProgramLaunchTest, TheChildGetsItsArgumentsAsTheyAreAndTheEnvironmentAsGiven) {
  const fs::path out = dir_ / "out";
  ProgramLaunch launch;
  launch.program = "sh";
  // The script reads its arguments as data: quotes, $() and newlines stay text.
  launch.args = {"-c", "printf '%s\\n' \"$@\" \"$VANTREL_T\" \"${NO_PROXY-unset}\" \"$(pwd)\" > \"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT\"",
                 "sh", "a b", "$(touch pwned)", "x\ny", "--", "'\""};
  launch.env_set = {{"VANTREL_T", "v=1 $(id)"}, {"OUT", out.string()}};
  launch.env_unset = {"NO_PROXY"};
  launch.working_dir = dir_;
  ::setenv("NO_PROXY", "*", 1);
  const auto pid = launch_program(launch);
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_GT(*pid, 0);
  EXPECT_EQ(wait_for(out), "a b\n$(touch pwned)\nx\ny\n--\n'\"\nv=1 $(id)\nunset\n" + dir_.string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ProgramLaunchTest, WithoutInheritanceOnlyTheGivenVariablesReachTheChild) {
  ProgramLaunch launch;
  launch.inherit_env = false;
  launch.env_set = {{"B", "2"}, {"A", "1"}};
  const auto env = launch_environment(launch);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (std::vector<std::string>{"A=1", "B=2"}));
}

TEST_F(ProgramLaunchTest, BadNamesValuesAndProgramsAreRefusedBeforeAnythingStarts) {
  for (const std::string& name : {std::string{}, std::string{"A=B"}, std::string("A\0B", 3)}) {
    ProgramLaunch launch;
    launch.program = "true";
    launch.env_set = {{name, "x"}};
    EXPECT_FALSE(launch_program(launch).has_value()) << name;
  }
  ProgramLaunch nul_value;
  nul_value.program = "true";
  nul_value.env_set = {{"A", std::string("x\0y", 3)}};
  EXPECT_FALSE(launch_program(nul_value).has_value());

  ProgramLaunch missing;
  missing.program = "vantrel-no-such-program";
  const auto r = launch_program(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("program not found: vantrel-no-such-program"), std::string::npos);
}

TEST_F(ProgramLaunchTest, AnExecThatFailsIsTheError) {
  // Executable by its mode, but not a program the kernel can run.
  const fs::path bogus = dir_ / "bogus";
  std::ofstream(bogus) << "\x7f" "ELF not really";
  ::chmod(bogus.c_str(), 0700);
  ProgramLaunch launch;
  launch.program = bogus.string();
  const auto r = launch_program(launch);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("could not start"), std::string::npos) << r.error();
}

TEST_F(ProgramLaunchTest, ProgramsAreFoundOnTheGivenPathOnlyInAbsoluteFolders) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "tool") << "#!/bin/sh\n";
  ::chmod((bin / "tool").c_str(), 0700);
  std::ofstream(bin / "plain") << "not executable";
  EXPECT_EQ(find_program("tool", bin.string()), bin / "tool");
  EXPECT_EQ(find_program("tool", "relative:" + bin.string()), bin / "tool");
  EXPECT_FALSE(find_program("plain", bin.string()).has_value());
  EXPECT_FALSE(find_program("tool", "").has_value());
  EXPECT_EQ(find_program((bin / "tool").string(), ""), bin / "tool");
  EXPECT_FALSE(find_program("", bin.string()).has_value());
}

}  // namespace program_launch_test
}  // namespace vantrel::platform
