#include "platform/instance_lock.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/processes.hpp"
#include "platform_test_support.hpp"
#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"

extern char** environ;

namespace vantrel::platform {
namespace {

using testing_support::FakeFolders;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using utils::ProxyError;
using Kind = ProxyError::Kind;

constexpr std::string_view kTarget = "vantrel_platform::instance_lock";

// A child process of the test, killed and reaped at the end whatever happens.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  // Waits for it to end, leaving it a zombie.
  void wait_zombie() {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The pid of a process that has ended and been reaped.
std::uint32_t ended_pid() {
  Child c({"/bin/true"});
  c.reap();
  return c.pid();
}

std::string record(std::uint64_t pid, std::uint64_t port, std::uint64_t timestamp = 1700000000,
                   std::string_view type = "gui") {
  return fmt::format("{{\n  \"pid\": {},\n  \"port\": {},\n  \"timestamp\": {},\n  \"process_type\": \"{}\"\n}}", pid,
                     port, timestamp, type);
}

std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.home = tmp_.path() / "home" / "user";
    auto made = lock_file_path(folders_);
    ASSERT_TRUE(made) << made.error();
    lock_ = *made;
  }

  const std::filesystem::path& path() const { return lock_->path; }
  void put(const std::string& text) const { write_file(path(), text); }
  bool exists() const { return std::filesystem::exists(path()); }

  utils::ScopedProcessRegistry registry_;
  TempDir tmp_;
  FakeFolders folders_;
  std::shared_ptr<InstanceLock> lock_;
};

TEST_F(InstanceLockTest, LockFilePathMakesThePrivateFolderOnly) {
  EXPECT_EQ(path(), tmp_.path() / "home" / "user" / ".vantrel" / "vantrel.lock");
  EXPECT_EQ(mode_of(path().parent_path()), 0700u);
  EXPECT_FALSE(exists());
  EXPECT_FALSE(lock_->held.load());
  // An existing folder is fine.
  EXPECT_TRUE(lock_file_path(folders_));
}

TEST_F(InstanceLockTest, LockFilePathErrors) {
  FakeFolders no_home;
  auto none = lock_file_path(no_home);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ProxyError::config_load_failed("Failed to get home directory"));

  FakeFolders file_home;
  file_home.home = tmp_.path() / "plain-file";
  write_file(*file_home.home, "x");
  auto blocked = lock_file_path(file_home);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            ProxyError::config_load_failed("Failed to create lock directory: Not a directory (os error 20)"));
}

TEST_F(InstanceLockTest, NoFile) {
  vantrel::testing_support::LogCapture logs;
  auto read = read_lock_info(*lock_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Kind::ProxyNotRunning);
  EXPECT_FALSE(running_instance_lock(*lock_));
  EXPECT_FALSE(running_instance_on_port(*lock_, 8080));

  const auto before = static_cast<std::uint64_t>(::time(nullptr));
  ASSERT_TRUE(acquire_instance_lock(*lock_, 8080, "gui"));
  const auto after = static_cast<std::uint64_t>(::time(nullptr));
  EXPECT_TRUE(lock_->held.load());
  EXPECT_EQ(logs.messages(kTarget),
            std::vector<std::string>{fmt::format("Acquired instance lock: PID={}, port=8080, type=gui", current_pid())});

  auto info = read_lock_info(*lock_);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->pid, current_pid());
  EXPECT_EQ(info->port, 8080);
  EXPECT_EQ(info->process_type, "gui");
  EXPECT_GE(info->timestamp, before);
  EXPECT_LE(info->timestamp, after);
  // Exactly six lines, no line break after the brace.
  EXPECT_EQ(read_file(path()), record(info->pid, 8080, info->timestamp));
  EXPECT_EQ(mode_of(path()), 0600u);
  // The temporary copy is gone.
  EXPECT_EQ(entries_in(path().parent_path()), 1u);

  EXPECT_EQ(running_instance_lock(*lock_), info.value());
  EXPECT_TRUE(running_instance_on_port(*lock_, 8080));
  EXPECT_FALSE(running_instance_on_port(*lock_, 8081));
}

TEST_F(InstanceLockTest, TheProcessTypeIsAJsonString) {
  ASSERT_TRUE(acquire_instance_lock(*lock_, 1, "a \"b\"\\\n"));
  const std::string text = read_file(path());
  EXPECT_NE(text.find("  \"process_type\": \"a \\\"b\\\"\\\\\\n\"\n}"), std::string::npos) << text;
  auto info = read_lock_info(*lock_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->process_type, "a \"b\"\\\n");
}

// Records that read but whose holder is not a live copy of this program.
TEST_F(InstanceLockTest, StaleRecordsAreRemovedAndReplaced) {
  Child other({"/bin/sleep", "30"});
  Child zombie({"/bin/true"});
  zombie.wait_zombie();
  struct Case {
    const char* name;
    std::uint64_t pid;
  };
  const Case cases[] = {
      {"ended process", ended_pid()},
      {"zombie", zombie.pid()},
      {"pid 0", 0},
      {"above pid_max", std::uint64_t{max_pid()} + 1},
      {"huge", 4000000000u},
      {"another program", other.pid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(record(c.pid, 9000));
    EXPECT_FALSE(running_instance_lock(*lock_));
    EXPECT_FALSE(exists());

    put(record(c.pid, 9000));
    EXPECT_FALSE(running_instance_on_port(*lock_, 9000));
    EXPECT_FALSE(exists());

    put(record(c.pid, 9000));
    vantrel::testing_support::LogCapture logs;
    ASSERT_TRUE(acquire_instance_lock(*lock_, 9001, "gui"));
    const auto messages = logs.messages(kTarget);
    ASSERT_EQ(messages.size(), 2u) << logs.joined();
    EXPECT_EQ(messages[0], fmt::format("Stale lock file found (PID: {}), removing", c.pid));
    EXPECT_EQ(logs.lines()[0].rfind("WARNING", 0), 0u) << logs.lines()[0];
    auto info = read_lock_info(*lock_);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, current_pid());
    EXPECT_EQ(info->port, 9001);
    ASSERT_TRUE(release_instance_lock(*lock_));
  }
  // Looked at, never signalled.
  EXPECT_TRUE(is_process_alive(other.pid()));
}

TEST_F(InstanceLockTest, MalformedFilesStayUntilAcquireOverwritesThem) {
  const auto me = current_pid();
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"garbage", "not json", ""},
      {"truncated", "{\n  \"pid\": 12", ""},
      {"trailing text", record(me, 1) + " x", ""},
      {"missing key", fmt::format(R"({{"pid": {}, "port": 1, "timestamp": 2}})", me), "missing field `process_type`"},
      {"negative pid", R"({"pid": -1, "port": 1, "timestamp": 2, "process_type": "gui"})",
       "invalid value: integer `-1`, expected u32"},
      {"pid above u32", record(4294967296u, 1), "invalid value: integer `4294967296`, expected u32"},
      {"port above u16", record(me, 65536), "invalid value: integer `65536`, expected u16"},
      {"pid as text", R"({"pid": "1", "port": 1, "timestamp": 2, "process_type": "gui"})",
       "invalid type: string \"1\", expected u32"},
      {"key twice", fmt::format(R"({{"pid": {0}, "port": 1, "pid": {0}, "timestamp": 2, "process_type": "gui"}})", me),
       "duplicate field `pid`"},
      {"short array", fmt::format("[{}, 1, 2]", me), ""},
      {"not an object", "42", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto read = read_lock_info(*lock_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), Kind::ConfigLoadFailed);
    EXPECT_TRUE(read.error().text().starts_with("Failed to parse lock file: ")) << read.error();
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().text(), "Failed to parse lock file: " + c.error);
    }

    EXPECT_FALSE(running_instance_lock(*lock_));
    EXPECT_FALSE(running_instance_on_port(*lock_, 1));
    EXPECT_EQ(read_file(path()), c.text) << "left as it was";

    vantrel::testing_support::LogCapture logs;
    ASSERT_TRUE(acquire_instance_lock(*lock_, 7000, "gui"));
    EXPECT_FALSE(logs.contains("Stale lock file")) << logs.joined();
    auto info = read_lock_info(*lock_);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, 7000);
    ASSERT_TRUE(release_instance_lock(*lock_));
  }
}

TEST_F(InstanceLockTest, OtherFormsOfARecordRead) {
  const auto me = current_pid();
  const LockInfo expected{me, 4242, 1700000000, "gui"};
  const std::string forms[] = {
      fmt::format(R"({{"pid":{},"port":4242,"timestamp":1700000000,"process_type":"gui"}})", me),
      fmt::format(R"({{"process_type":"gui","timestamp":1700000000,"port":4242,"pid":{}}})", me),
      fmt::format(R"({{"pid":{},"extra":[1,{{"pid":0}}],"port":4242,"timestamp":1700000000,"process_type":"gui"}})",
                  me),
      fmt::format(R"([{}, 4242, 1700000000, "gui"])", me),
      " \t\r\n" + record(me, 4242) + "\r\n\t ",
  };
  for (const auto& text : forms) {
    SCOPED_TRACE(text);
    put(text);
    auto info = read_lock_info(*lock_);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, expected);
    // This test binary is this program, so its own record is a live holder.
    EXPECT_EQ(running_instance_lock(*lock_), expected);
    EXPECT_TRUE(running_instance_on_port(*lock_, 4242));
    EXPECT_FALSE(running_instance_on_port(*lock_, 4243));
    EXPECT_EQ(read_file(path()), text);
  }
}

TEST_F(InstanceLockTest, ALiveHolderRefusesAcquisition) {
  ASSERT_TRUE(acquire_instance_lock(*lock_, 8080, "gui"));
  const std::string written = read_file(path());
  auto again = acquire_instance_lock(*lock_, 8081, "gui");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::ProxyAlreadyRunning);
  EXPECT_TRUE(lock_->held.load());

  // A second lock object on the same file (as another manager would hold).
  InstanceLock second(path());
  auto other = acquire_instance_lock(second, 8082, "gui");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::ProxyAlreadyRunning);
  EXPECT_FALSE(second.held.load());
  EXPECT_EQ(read_file(path()), written);
}

// The memory file system where there is one, else the temporary folder.
std::filesystem::path memory_folder() {
  return std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                   : std::filesystem::temp_directory_path();
}

// Of many acquiring at once exactly one wins, also when they all find a stale
// record to clear while others (acquirers, and callers of
// running_instance_lock) clear it too: a removal of the stale record never
// takes the fresh one a winner has just put in its place. The window for that
// is narrow, so the race runs for many rounds, with more threads than cores,
// on a memory file system where a winner's record is in place within
// microseconds of the stale one's removal.
TEST_F(InstanceLockTest, OfManyAcquiringAtOnceExactlyOneWins) {
  TempDir dir(memory_folder());
  ASSERT_FALSE(dir.path().empty());
  FakeFolders folders;
  folders.home = dir.path() / "home";
  auto made = lock_file_path(folders);
  ASSERT_TRUE(made) << made.error();
  const InstanceLock& lock = **made;
  const std::filesystem::path& at = lock.path;

  constexpr int kRounds = 300;
  const int cores = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  const int acquirers = 2 * cores;
  const int lookers = cores;
  for (int round = 0; round < kRounds; ++round) {
    // Most rounds start from a stale record that every thread wants to remove.
    if (round % 4 != 0) write_file(at, record(0, 1));
    std::vector<std::unique_ptr<InstanceLock>> locks;
    for (int i = 0; i < acquirers; ++i) locks.push_back(std::make_unique<InstanceLock>(at));
    std::vector<int> outcome(static_cast<std::size_t>(acquirers), -1);
    std::barrier start(acquirers + lookers);
    std::atomic<int> racing{acquirers};
    std::vector<std::thread> threads;
    for (int i = 0; i < acquirers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = acquire_instance_lock(*locks[static_cast<std::size_t>(i)], static_cast<std::uint16_t>(5000 + i), "gui");
        outcome[static_cast<std::size_t>(i)] = r ? 1 : (r.error().kind() == Kind::ProxyAlreadyRunning ? 0 : 2);
        --racing;
      });
    }
    for (int i = 0; i < lookers; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        while (racing.load() > 0) (void)running_instance_lock(lock);
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    int winner = -1;
    for (int i = 0; i < acquirers; ++i) {
      EXPECT_NE(outcome[static_cast<std::size_t>(i)], 2) << "round " << round;
      if (outcome[static_cast<std::size_t>(i)] == 1) {
        ++winners;
        winner = i;
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    auto info = read_lock_info(lock);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->port, 5000 + winner);
    EXPECT_EQ(entries_in(at.parent_path()), 1u);
    ASSERT_TRUE(release_instance_lock(*locks[static_cast<std::size_t>(winner)]));
  }
}

TEST_F(InstanceLockTest, ReleaseDeletesOnlyAHeldLock) {
  // Never acquired: another live holder's record stays.
  put(record(current_pid(), 1234));
  {
    vantrel::testing_support::LogCapture logs;
    EXPECT_TRUE(release_instance_lock(*lock_));
    EXPECT_TRUE(logs.messages(kTarget).empty());
  }
  EXPECT_EQ(read_file(path()), record(current_pid(), 1234));
  std::filesystem::remove(path());

  ASSERT_TRUE(acquire_instance_lock(*lock_, 8080, "gui"));
  vantrel::testing_support::LogCapture logs;
  EXPECT_TRUE(release_instance_lock(*lock_));
  EXPECT_FALSE(exists());
  EXPECT_FALSE(lock_->held.load());
  EXPECT_TRUE(release_instance_lock(*lock_)) << "a second release does nothing";
  EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{"Released instance lock"});

  // Held, but the file went meanwhile: nothing to do, nothing logged.
  ASSERT_TRUE(acquire_instance_lock(*lock_, 8080, "gui"));
  std::filesystem::remove(path());
  logs.clear();
  EXPECT_TRUE(release_instance_lock(*lock_));
  EXPECT_FALSE(lock_->held.load());
  EXPECT_TRUE(logs.messages(kTarget).empty());
}

TEST_F(InstanceLockTest, ForceReleaseDeletesAnyRecord) {
  put(record(current_pid(), 1234));
  vantrel::testing_support::LogCapture logs;
  ASSERT_TRUE(force_release_instance_lock(*lock_));
  EXPECT_FALSE(exists());
  EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{"Force released instance lock"});

  // No file: it only clears `held`.
  logs.clear();
  lock_->held.store(true);
  ASSERT_TRUE(force_release_instance_lock(*lock_));
  EXPECT_FALSE(lock_->held.load());
  EXPECT_TRUE(logs.messages(kTarget).empty());
}

TEST_F(InstanceLockTest, AFolderInPlaceOfTheFile) {
  std::filesystem::create_directories(path() / "inside");
  auto read = read_lock_info(*lock_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ProxyError::config_load_failed("Failed to read lock file: Is a directory (os error 21)"));
  EXPECT_FALSE(running_instance_lock(*lock_));

  auto acquired = acquire_instance_lock(*lock_, 1, "gui");
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error(), ProxyError::config_save_failed("Failed to write lock file: File exists (os error 17)"));
  EXPECT_FALSE(lock_->held.load());
  EXPECT_EQ(entries_in(path().parent_path()), 1u) << "no temporary file left";

  lock_->held.store(true);
  auto released = release_instance_lock(*lock_);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().kind(), Kind::ConfigSaveFailed);
  EXPECT_TRUE(released.error().text().starts_with("Failed to remove lock file: ")) << released.error();
  EXPECT_FALSE(lock_->held.load()) << "cleared whatever happens to the file";

  lock_->held.store(true);
  auto forced = force_release_instance_lock(*lock_);
  ASSERT_FALSE(forced);
  EXPECT_TRUE(forced.error().text().starts_with("Failed to remove lock file: ")) << forced.error();
  EXPECT_TRUE(lock_->held.load()) << "kept while the file stays";
  lock_->held.store(false);
}

TEST_F(InstanceLockTest, TheLastHandleReleasesAHeldLock) {
  ASSERT_TRUE(acquire_instance_lock(*lock_, 8080, "gui"));
  auto copy = lock_;
  lock_.reset();
  EXPECT_TRUE(std::filesystem::exists(copy->path));
  const auto file = copy->path;
  copy.reset();
  EXPECT_FALSE(std::filesystem::exists(file));

  // A lock that never acquired leaves another's record when it goes.
  write_file(file, record(current_pid(), 1));
  {
    InstanceLock idle(file);
  }
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vantrel::platform
