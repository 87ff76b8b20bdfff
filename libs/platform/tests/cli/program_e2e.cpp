// Runs the built `vantrel` with a temporary home and checks what a user sees:
// the printed paths, the log file and its modes, the exit codes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/program_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

using vantrel::testing_support::read_file;

int count(const std::string& text, const std::string& needle) {
  return vantrel::testing_support::count_occurrences(text, needle);
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ProgramTest : public testing::Test {
 protected:

  // Runs the program with only the variables it needs, so the caller's
  // VANTREL_LOG or a config.yaml beside the binary cannot leak in. Without a
  // display a start runs headless: once its interface is announced it is
  // asked to end with SIGTERM, as a user ends it.
  Outcome run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    // No DISPLAY: the desktop's settings are never touched either.
    std::vector<std::string> env = {"HOME=" + home_.string(), "VANTREL_PLATFORM_DIR=" + config_dir_.string(),
                                    "PATH=/usr/bin:/bin", "GSETTINGS_BACKEND=memory"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), VANTREL_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome result;
    const int rc = ::posix_spawn(&pid, VANTREL_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << VANTREL_BINARY;
    if (rc != 0) return result;
    int status = 0;
    // Until it ends by itself (a refused command line, --help) or announces
    // its interface and is then stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool stopped = false;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (!stopped && (read_file(out).find("\nInterface: ") != std::string::npos ||
                       std::chrono::steady_clock::now() > deadline)) {
        ::kill(pid, SIGTERM);
        stopped = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  vantrel::testing_support::ProgramFolders folders_{"vantrel-e2e"};
  const fs::path& root_ = folders_.root;
  const fs::path& home_ = folders_.home;
  const fs::path& config_dir_ = folders_.config;
};

TEST_F(ProgramTest, FirstStartPrintsPathsAndWritesTheLog) {
  const Outcome r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path data = home_ / ".vantrel";
  const fs::path log_file = data / "logs" / "vantrel.log";
  // The console copy of the first log line comes before the printed paths;
  // a pipe gets no colour codes.
  EXPECT_TRUE(r.out.starts_with(" INFO vantrel_platform::logger: Logger initialized")) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nvantrel "), std::string::npos) << r.out;
  for (const std::string& line :
       {"data dir: " + data.string(), "database: " + (data / "db" / "vantrel.db").string(),
        "body cache: " + (data / "body_cache").string(),
        "configuration document: " + (data / "vantrel.dat").string(),
        "log directory: " + (data / "logs").string()}) {
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.err, "Info: Config file not found at " + (config_dir_ / "config.yaml").string() + ". Using defaults.\n");

  const std::string logged = read_file(log_file);
  EXPECT_NE(logged.find(" INFO vantrel_platform::logger: Logger initialized - level: debug, file: " +
                        log_file.string() + "\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" INFO vantrel: vantrel "), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\x1b'), std::string::npos) << "the file is plain text by default";

  EXPECT_EQ(mode_of(log_file), 0600u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST_F(ProgramTest, SecondStartAppendsToTheSameFile) {
  ASSERT_EQ(run({}).exit_code, 0);
  ASSERT_EQ(run({}).exit_code, 0);
  const std::string logged = read_file(home_ / ".vantrel" / "logs" / "vantrel.log");
  EXPECT_EQ(count(logged, "Logger initialized"), 2) << logged;
}

TEST_F(ProgramTest, FilterVariableWinsOnlyWhenItParses) {
  const fs::path log_file = home_ / ".vantrel" / "logs" / "vantrel.log";
  ASSERT_EQ(run({}, {"VANTREL_LOG=warn"}).exit_code, 0);
  EXPECT_EQ(count(read_file(log_file), "Logger initialized"), 0);
  // Not a filter: the configured level (debug) applies.
  ASSERT_EQ(run({}, {"VANTREL_LOG=loud!"}).exit_code, 0);
  EXPECT_EQ(count(read_file(log_file), "Logger initialized"), 1);
  EXPECT_EQ(count(read_file(log_file), "Logger initialized - level: debug, file: "), 1);
  // The first line names the filter in force, not the configured level.
  const Outcome quiet = run({}, {"VANTREL_LOG=info"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_TRUE(quiet.out.starts_with(" INFO vantrel_platform::logger: Logger initialized - level: info (from "
                                    "VANTREL_LOG), file: "))
      << quiet.out;
}

TEST_F(ProgramTest, ConfigFileMovesDataAndRotatesDaily) {
  const fs::path data = root_ / "data";
  std::ofstream(config_dir_ / "config.yaml") << "directories:\n  base_dir: " << data.string()
                                             << "\nlogging:\n  rotation: Daily\n  level: info\n  console_output: false\n";
  const Outcome r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("data dir: " + data.string() + "\n"), std::string::npos) << r.out;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data / "logs")) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("vantrel.log.20") && names[0].size() == std::string("vantrel.log.").size() + 10)
      << names[0];
  EXPECT_NE(read_file(data / "logs" / names[0]).find("Logger initialized - level: info, file: " +
                                                     (data / "logs" / "vantrel.log").string()),
            std::string::npos);
  // The start-up flag turns the console copy on whatever the file says.
  EXPECT_NE(r.out.find("Logger initialized - level: info"), std::string::npos) << r.out;
}

TEST_F(ProgramTest, VersionHelpAndUnknownOptions) {
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("vantrel ") && version.out.ends_with("\n")) << version.out;
  EXPECT_EQ(count(version.out, "\n"), 1);

  const Outcome help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--version"), std::string::npos);
  EXPECT_NE(help.out.find("--help"), std::string::npos);
  EXPECT_NE(help.out.find("--headless"), std::string::npos);

  const Outcome bad = run({"--bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("unexpected argument '--bogus'"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
  // Nothing was set up for a command line that was refused.
  EXPECT_FALSE(fs::exists(home_ / ".vantrel"));
}

// The first start makes the settings document, the key that protects its
// passwords and the check page; an unreadable document is left as it is.
TEST_F(ProgramTest, StartMakesTheSettingsAndTheCheckPage) {
  const Outcome r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path data = home_ / ".vantrel";
  // Without a display the start runs headless, which says why nothing listens.
  EXPECT_NE(r.out.find("No window: no display (DISPLAY and WAYLAND_DISPLAY are unset); running headless\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("To start it at launch, set \"proxy_enabled\": true in \"proxyConfig\" of " +
                       (data / "vantrel.dat").string()),
            std::string::npos)
      << r.out;
  const std::string document = read_file(data / "vantrel.dat");
  EXPECT_TRUE(document.starts_with("{\n  \"proxyConfig\": {\n")) << document;
  EXPECT_NE(document.find("\"ruleSettings\""), std::string::npos);
  EXPECT_EQ(mode_of(data / "vantrel.dat"), 0600u);
  EXPECT_EQ(mode_of(data / "password.key"), 0600u);
  EXPECT_NE(read_file(data / "kelvoran" / "index.html").find("Vantrel is intercepting this connection"),
            std::string::npos);
  EXPECT_TRUE(read_file(data / "kelvoran" / "favicon.ico").starts_with(std::string("\0\0\1\0\x09\0", 6)));
  EXPECT_NE(document.find("\"proxy_port\": 8800"), std::string::npos) << document;

  // A document that does not read ends the start, says why, and is left as it is.
  std::ofstream(data / "vantrel.dat", std::ios::trunc) << "[1]";
  const Outcome again = run({});
  EXPECT_EQ(again.exit_code, 1) << again.out << again.err;
  EXPECT_EQ(read_file(data / "vantrel.dat"), "[1]");
  EXPECT_NE((again.out + again.err + read_file(data / "logs" / "vantrel.log")).find("is not a JSON object"),
            std::string::npos)
      << again.out << again.err;
}

// A process started from a copy of sleep named like this program.
class Background {
 public:
  Background(const fs::path& exe, const char* seconds) {
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(seconds), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Background() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool running() const { return ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = 0;
};

// A start whose settings start the proxy consults the lock file: a live
// instance of this program named there is reported, another program's
// process is not an instance, and neither is ended.
TEST_F(ProgramTest, ASecondStartReportsTheRunningInstance) {
  const fs::path lock = home_ / ".vantrel" / "vantrel.lock";
  ASSERT_EQ(run({}).exit_code, 0);
  const fs::path document = home_ / ".vantrel" / "vantrel.dat";
  std::string settings = read_file(document);
  const std::string off = "\"proxy_enabled\": false";
  ASSERT_NE(settings.find(off), std::string::npos) << settings;
  settings.replace(settings.find(off), off.size(), "\"proxy_enabled\": true");
  std::ofstream(document, std::ios::trunc) << settings;
  auto write_lock = [&](pid_t pid) {
    fs::create_directories(lock.parent_path());
    std::ofstream(lock, std::ios::trunc) << "{\n  \"pid\": " << pid
                                         << ",\n  \"port\": 8811,\n  \"timestamp\": 1,\n  \"process_type\": \"gui\"\n}";
  };
  fs::create_directories(root_ / "bin");
  fs::copy_file("/bin/sleep", root_ / "bin" / "vantrel");
  Background instance(root_ / "bin" / "vantrel", "30");
  write_lock(instance.pid());
  const Outcome r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Found existing ProxyManager instance: PID=" + std::to_string(instance.pid()) + ", port=8811"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(instance.running());

  // Another program's process is not an instance: its record is stale and goes,
  // and the process is left alone.
  Background other("/bin/sleep", "30");
  write_lock(other.pid());
  const Outcome second = run({});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out.find("Found existing ProxyManager instance"), std::string::npos) << second.out;
  // The start's own record went with its end.
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(other.running());
}

}  // namespace
