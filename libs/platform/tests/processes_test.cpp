#include "platform/processes.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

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

TEST(ProcessesTest, IsProcessAlive) {
  Child ended = Child::spawn({"/bin/true"});
  ASSERT_TRUE(ended.started());
  const std::uint32_t ended_pid = ended.pid();
  ended.wait();
  Child zombie = Child::spawn({"/bin/true"});
  ASSERT_TRUE(zombie.started());
  zombie.wait_zombie();
  Child running = Child::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(running.started());

  struct Case {
    const char* name;
    std::uint32_t pid;
    bool alive;
  };
  std::vector<Case> cases = {
      {"zero", 0, false},
      {"above pid_max", max_pid() + 1, false},
      {"above INT_MAX", static_cast<std::uint32_t>(INT_MAX) + 1, false},
      {"u32 max (-1 as pid_t)", UINT32_MAX, false},
      {"this process", current_pid(), true},
      {"running child", running.pid(), true},
      {"ended and reaped", ended_pid, false},
      {"zombie", zombie.pid(), false},
  };
  // Root may signal every process; for anyone else init is another user's.
  if (::geteuid() != 0) cases.push_back({"another user's (init)", 1, false});
  for (const auto& c : cases) {
    EXPECT_EQ(is_process_alive(c.pid), c.alive) << c.name;
  }
}

TEST(ProcessesTest, MaxPidIsTheKernelsBound) {
  const auto limit = max_pid();
  EXPECT_GE(limit, 300u);
  EXPECT_LE(limit, static_cast<std::uint32_t>(INT_MAX));
  EXPECT_LE(current_pid(), limit);
  EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
}

TEST(ProcessesTest, IsThisProgram) {
  Child copy = Child::fork_paused();
  ASSERT_TRUE(copy.started());
  Child other = Child::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(other.started());
  EXPECT_TRUE(is_this_program(current_pid()));
  EXPECT_TRUE(is_this_program(copy.pid()));
  EXPECT_FALSE(is_this_program(other.pid()));
  EXPECT_FALSE(is_this_program(0));
  EXPECT_FALSE(is_this_program(UINT32_MAX));
}

TEST(ProcessesTest, EndInstanceLeavesAnotherProgramAlone) {
  Child other = Child::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(other.started());
  EXPECT_FALSE(end_instance(other.pid(), 50ms));
  EXPECT_TRUE(is_process_alive(other.pid()));
  // It ends by the test's own SIGKILL, so nothing signalled it before.
  EXPECT_EQ(other.kill_and_reap(), SIGKILL);
}

TEST(ProcessesTest, EndInstanceTerminatesACopyOfThisProgram) {
  Child copy = Child::fork_paused();
  ASSERT_TRUE(copy.started());
  EXPECT_TRUE(end_instance(copy.pid(), 5s));
  const int status = copy.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ProcessesTest, EndInstanceKillsACopyThatOutlivesTheGrace) {
  // The copy inherits a blocked SIGTERM, so only SIGKILL can end it.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  Child copy = Child::fork_paused();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(copy.started());
  EXPECT_TRUE(end_instance(copy.pid(), 100ms));
  const int status = copy.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ProcessesTest, EndInstanceOfNoProcess) {
  // An ended copy of this program, kept as a zombie so that its id cannot pass
  // to another process meanwhile.
  Child ended = Child::fork_exiting();
  ASSERT_TRUE(ended.started());
  ended.wait_zombie();
  EXPECT_TRUE(end_instance(ended.pid(), 50ms)) << "an ended process is gone";
  const int status = ended.wait();
  EXPECT_TRUE(WIFEXITED(status)) << "ended by itself, not by a signal";
  EXPECT_FALSE(end_instance(0, 50ms));
  EXPECT_FALSE(end_instance(UINT32_MAX, 50ms));
  // This very process is never a target, nor is it reached through the id of
  // one of its threads.
  EXPECT_FALSE(end_instance(current_pid(), 50ms));
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    tid = ::gettid();
    tid.notify_one();
    done.wait(false);
  });
  tid.wait(0);
  EXPECT_FALSE(end_instance(static_cast<std::uint32_t>(tid.load()), 50ms));
  done = true;
  done.notify_one();
  worker.join();
}

}  // namespace
}  // namespace vantrel::platform
