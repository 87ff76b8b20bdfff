// Starting a terminal and an Electron application with the proxy set: the
// stand-in programs on a PATH of the test's own record what they were given.
// Variables and switches reach them as data (never run by a shell on the way),
// without the program's own NO_PROXY=*, and secrets in them stay out of logs.
#include "api/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/ca_bundle.hpp"
#include "launch_test_support.hpp"
#include "support/program_files.hpp"

namespace vantrel::app::api::terminal_launch_test {
namespace {

namespace fs = std::filesystem;
using launch::LaunchResult;
using launch_test_support::recorded_args;
using launch_test_support::recorded_env;
using launch_test_support::write_recording_program;
using testing_support::read_file;

class TerminalLaunchTest : public testing::Test {
 protected:
  fs::path bin() const { return folders_.root / "bin"; }
  fs::path marker() const { return folders_.root / "ran"; }

  testing_support::ProgramFolders folders_{"vantrel-terminal"};
  launch_test_support::ProgramNoProxy program_env_;
};

TEST_F(TerminalLaunchTest, TheTerminalGetsTheVariablesAsTheyAre) {
  const fs::path terminal = bin() / "x-terminal-emulator";
  write_recording_program(terminal);
  const std::string m = marker().string();
  const std::map<std::string, std::string> env{
      {"HTTP_PROXY", "http://127.0.0.1:8800"},
      {"HTTPS_PROXY", "http://127.0.0.1:8800"},
      {"SUBST", "$(touch " + m + ")"},
      {"QUOTES", "\"'; touch " + m + "; '\""},
      {"LINES", "first\ntouch " + m + "\nlast"},
      {"DASHES", "-- --version ../.."},
      {"EMPTY", ""},
  };
  EXPECT_EQ(launch::run_launch_terminal({env}, bin().string()), LaunchResult::plain_success());
  // A plain terminal: no command, the user's shell.
  EXPECT_EQ(recorded_args(terminal), std::vector<std::string>{});
  const auto seen = recorded_env(terminal);
  for (const auto& [name, value] : env) EXPECT_EQ(seen.at(name), value) << name;
  EXPECT_FALSE(seen.contains("NO_PROXY"));
  EXPECT_FALSE(seen.contains("no_proxy"));
  // The rest of the environment is this process's.
  EXPECT_EQ(seen.at("PATH"), std::getenv("PATH"));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(TerminalLaunchTest, AnEmptyMapOrAnExplicitNoProxy) {
  const fs::path terminal = bin() / "xterm";
  write_recording_program(terminal);
  EXPECT_EQ(launch::run_launch_terminal({{}}, bin().string()), LaunchResult::plain_success());
  EXPECT_FALSE(recorded_env(terminal).contains("NO_PROXY"));

  fs::remove(terminal.string() + ".env");
  EXPECT_EQ(launch::run_launch_terminal({{{"NO_PROXY", "localhost"}, {"no_proxy", ""}}}, bin().string()),
            LaunchResult::plain_success());
  const auto seen = recorded_env(terminal);
  EXPECT_EQ(seen.at("NO_PROXY"), "localhost");
  EXPECT_EQ(seen.at("no_proxy"), "");
}

TEST_F(TerminalLaunchTest, EachEmulatorIsToldToRunTheCommandItsOwnWay) {
  struct Case {
    const char* emulator;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"x-terminal-emulator", {"-e", "/bin/sh", "/a b/run.sh"}},
      {"gnome-terminal", {"--", "/bin/sh", "/a b/run.sh"}},
      {"konsole", {"-e", "/bin/sh", "/a b/run.sh"}},
      {"xfce4-terminal", {"-x", "/bin/sh", "/a b/run.sh"}},
      {"kitty", {"/bin/sh", "/a b/run.sh"}},
      {"xterm", {"-e", "/bin/sh", "/a b/run.sh"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(bin());
    const fs::path terminal = bin() / c.emulator;
    write_recording_program(terminal);
    const auto started = launch::start_terminal(std::vector<std::string>{"/bin/sh", "/a b/run.sh"}, {}, bin().string());
    ASSERT_TRUE(started.has_value()) << c.emulator << ": " << started.error();
    EXPECT_EQ(recorded_args(terminal), c.args) << c.emulator;
  }
  // Of several, the first in order of preference.
  fs::remove_all(bin());
  write_recording_program(bin() / "xterm");
  write_recording_program(bin() / "gnome-terminal");
  ASSERT_TRUE(launch::start_terminal(std::nullopt, {}, bin().string()).has_value());
  EXPECT_TRUE(launch_test_support::appears(bin() / "gnome-terminal.env"));
  EXPECT_FALSE(fs::exists(bin() / "xterm.env"));
  EXPECT_FALSE(fs::exists(bin() / "kitty.env"));
}

TEST_F(TerminalLaunchTest, NoTerminalAndABadVariableAreUnsuccessfulResults) {
  fs::create_directories(bin());
  EXPECT_EQ(launch::run_launch_terminal({{{"HTTP_PROXY", "http://127.0.0.1:8800"}}}, bin().string()),
            LaunchResult::failure("启动终端失败: no terminal emulator found on "
                                  "PATH (looked for x-terminal-emulator, "
                                  "gnome-terminal, konsole, xfce4-terminal, "
                                  "mate-terminal, terminator, alacritty, "
                                  "kitty, foot, xterm)"));
  write_recording_program(bin() / "xterm");
  write_recording_program(bin() / "kitty");
  const auto bad = launch::run_launch_terminal({{{"A=B", "x"}}}, bin().string());
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.error, std::optional<std::string>("启动终端失败: Invalid configuration: "
                                                  "invalid environment variable name"));
  EXPECT_FALSE(fs::exists(bin() / "xterm.env"));
  EXPECT_FALSE(fs::exists(bin() / "kitty.env"));
}

TEST(LaunchLogTest, SecretsAndCredentialsStayOutOfTheLogLine) {
  EXPECT_EQ(launch::loggable_env({{"HTTP_PROXY", "http://user:s3cret@127.0.0.1:8800/"},
                                  {"GITHUB_TOKEN", "ghp_abc"},
                                  {"db_password", "pw"},
                                  {"AWS_SECRET_ACCESS_KEY", "k"},
                                  {"NO_PROXY", ""},
                                  {"PLAIN", "a\"b"}}),
            R"({"AWS_SECRET_ACCESS_KEY": "***", "GITHUB_TOKEN": "***", "HTTP_PROXY": "http://127.0.0.1:8800/", )"
            R"("NO_PROXY": "", "PLAIN": "a\"b", "db_password": "***"})");
  EXPECT_EQ(launch::loggable_env({}), "{}");
  EXPECT_EQ(launch::loggable_proxy("user:pw@127.0.0.1:8800"), "127.0.0.1:8800");
  EXPECT_EQ(launch::loggable_proxy("http://user:pw@proxy.test:3128/?token=x"), "http://proxy.test:3128/");
  EXPECT_EQ(launch::loggable_proxy("localhost:8800"), "localhost:8800");
}

class ElectronLaunchTest : public TerminalLaunchTest {
 protected:
  void SetUp() override { home_.home = folders_.home; }
  fs::path root_cert() const { return folders_.home / ".vantrel" / "certs" / "root_ca.crt"; }
  launch_test_support::HomeFolders home_;
};

TEST_F(ElectronLaunchTest, TheApplicationGetsTheProxySwitchAndVariables) {
  const fs::path app = bin() / "Some App";
  write_recording_program(app);
  const std::string m = marker().string();
  const std::string proxy = "127.0.0.1:8800 --no-sandbox $(touch " + m + ")";
  const auto result = launch::run_launch_electron_app({app.string(), proxy}, home_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, LaunchResult::succeeded("Electron 应用已启动并注入代理参数"));

  // One switch, whatever the text holds.
  EXPECT_EQ(recorded_args(app), std::vector<std::string>{"--proxy-server=" + proxy});
  const auto env = recorded_env(app);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    EXPECT_EQ(env.at(name), "http://" + proxy) << name;
  }
  const fs::path bundle = launch::ca_bundle_path(folders_.home);
  EXPECT_EQ(env.at("SSL_CERT_FILE"), bundle.string());
  EXPECT_EQ(env.at("REQUESTS_CA_BUNDLE"), bundle.string());
  EXPECT_EQ(env.at("NODE_EXTRA_CA_CERTS"), root_cert().string());
  EXPECT_FALSE(env.contains("NO_PROXY"));
  EXPECT_FALSE(env.contains("no_proxy"));
  // The root was made for it, and the bundle ends with it.
  const std::string root = read_file(root_cert());
  ASSERT_TRUE(root.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(read_file(bundle).ends_with(root));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ElectronLaunchTest, PathsThatAreNoProgram) {
  fs::create_directories(bin());
  testing_support::write_file(bin() / "notes.txt", "not a program");
  struct Case {
    std::string path;
    LaunchResult expected;
  };
  const Case cases[] = {
      {(bin() / "missing").string(), LaunchResult::failure("应用路径不存在")},
      {"", LaunchResult::failure("应用路径不存在")},
      {bin().string(), LaunchResult::failure("请选择可执行文件")},
      {(bin() / "notes.txt").string(),
       LaunchResult::failure("启动 Electron 应用失败: program not found: " + (bin() / "notes.txt").string())},
  };
  for (const Case& c : cases) {
    const auto result = launch::run_launch_electron_app({c.path, "127.0.0.1:8800"}, home_);
    ASSERT_TRUE(result.has_value()) << c.path;
    EXPECT_EQ(*result, c.expected) << c.path;
  }
  // A path that does not exist never touches the certificate; the others
  // make sure it is there before starting anything.
  launch::run_launch_electron_app({(bin() / "missing").string(), "x"}, home_);
  fs::remove_all(folders_.home / ".vantrel");
  launch::run_launch_electron_app({(bin() / "missing").string(), "x"}, home_);
  EXPECT_FALSE(fs::exists(folders_.home / ".vantrel"));

  launch_test_support::HomeFolders nowhere;
  const fs::path app = bin() / "app";
  write_recording_program(app);
  const auto no_home = launch::run_launch_electron_app({app.string(), "127.0.0.1:8800"}, nowhere);
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error(), "读取证书路径失败: Internal error: Could not determine home directory");
  EXPECT_FALSE(fs::exists(app.string() + ".env"));
}

}  // namespace
}  // namespace vantrel::app::api::terminal_launch_test
