// Small helpers shared by the platform unit tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/dirs.hpp"

extern char** environ;

namespace vantrel::platform::testing_support {

// Sets (or, with nullopt, unsets) a variable for the scope; restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A new folder inside `base` (the temporary folder unless given), removed with
// its contents.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "vantrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct FakeFolders final : Folders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> exe;
  std::optional<std::filesystem::path> cache;
  std::optional<std::filesystem::path> home_dir() const override { return home; }
  std::optional<std::filesystem::path> executable_path() const override { return exe; }
  std::optional<std::filesystem::path> local_cache_dir() const override { return cache; }
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A child of this test. Whatever the test does, the child is killed and reaped
// at the end, so no test leaves a process behind.
class Child {
 public:
  // Starts `argv[0]` with posix_spawn.
  static Child spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) pid = -1;
    return Child(pid);
  }
  // The same with SIGTERM blocked: a request to end stays pending, unanswered.
  static Child spawn_deaf_to_term(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::posix_spawnattr_setsigmask(&attr, &term);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
    ::posix_spawnattr_destroy(&attr);
    return Child(pid);
  }
  // A copy of this test process that waits for a signal.
  static Child fork_paused() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    return Child(pid);
  }

  // A copy of this test process that ends at once.
  static Child fork_exiting() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    return Child(pid);
  }

  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), reaped_(o.reaped_) {}
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool started() const { return pid_ > 0; }
  // Reaps it; the wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  // Waits for it to end but leaves it a zombie.
  void wait_zombie() {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  // Whether a SIGTERM waits for it (sent, blocked).
  bool term_pending() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1U;
    }
    return false;
  }
  // Kills it with SIGKILL and returns the signal that ended it.
  int kill_and_reap() {
    ::kill(pid_, SIGKILL);
    const int status = wait();
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace vantrel::platform::testing_support
