#include "platform/processes.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;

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

// A copy of sleep under a name of the test's own, as a browser's binary would
// be found by its path.
class ProcessesOfExecutableTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file("/bin/sleep", copy_);
    std::filesystem::permissions(copy_, std::filesystem::perms::owner_all);
  }
  testing_support::TempDir tmp_;
  const std::filesystem::path copy_ = std::filesystem::canonical(tmp_.path()) / "fake-browser";
};

TEST_F(ProcessesOfExecutableTest, TheUsersProcessesOfTheExecutableWithTheirCommandLines) {
  Child listed = Child::spawn({copy_.string(), "30", "1"});
  Child other = Child::spawn({"/bin/sleep", "30"});
  Child zombie = Child::spawn({copy_.string(), "0"});
  ASSERT_TRUE(listed.started() && other.started() && zombie.started());
  zombie.wait_zombie();
  const std::filesystem::path executables[] = {copy_};
  const auto found = processes_running(executables);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, listed.pid());
  EXPECT_EQ(found[0].executable, copy_);
  EXPECT_EQ(found[0].args, (std::vector<std::string>{copy_.string(), "30", "1"}));
  EXPECT_EQ(found[0].working_dir, std::filesystem::current_path());
  EXPECT_TRUE(processes_running({}).empty());
}

TEST_F(ProcessesOfExecutableTest, EndingGracefullyAsksWaitsAndNeverForces) {
  Child polite = Child::spawn({copy_.string(), "30"});
  Child deaf = Child::spawn_deaf_to_term({copy_.string(), "30"});
  Child other = Child::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(polite.started() && deaf.started() && other.started());
  const std::filesystem::path executables[] = {copy_};
  std::vector<RunningProcess> asked;
  for (int i = 0; i < 200 && asked.size() < 2; ++i) {
    asked = processes_running(executables);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(asked.size(), 2u);
  // An id listed for an executable it no longer runs is left alone.
  asked.push_back(RunningProcess{.pid = other.pid(), .executable = copy_, .args = {}, .working_dir = {}});

  const auto started = std::chrono::steady_clock::now();
  const auto left = end_gracefully(asked, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(left, std::vector<std::uint32_t>{deaf.pid()});
  const int status = polite.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Asked, still there: nothing forced it.
  EXPECT_TRUE(is_process_alive(deaf.pid()));
  EXPECT_TRUE(deaf.term_pending());
  EXPECT_TRUE(is_process_alive(other.pid()));
  EXPECT_EQ(deaf.kill_and_reap(), SIGKILL);
  EXPECT_EQ(other.kill_and_reap(), SIGKILL);
  EXPECT_TRUE(end_gracefully({}, 1s).empty());
}

}  // namespace
}  // namespace vantrel::platform
