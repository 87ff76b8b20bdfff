#include "platform/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/unique_fd.hpp"

namespace vantrel::platform {

namespace {

// The kernel's own ceiling on 64-bit systems, for when /proc cannot be read.
constexpr std::uint32_t kPidMaxLimit = 4194304;
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::chrono::milliseconds kPollStep{10};
// SIGKILL cannot be refused; this only covers the kernel tearing the process down.
constexpr std::chrono::milliseconds kKillWait{2000};

// A command line is at most ARG_MAX (2 MiB by default); what a program's
// switches need is far inside this.
constexpr std::size_t kCommandLineCap = 256 * 1024;

// The file's first `cap` bytes (or a little more).
std::optional<std::string> read_file_up_to(const char* path, std::size_t cap) {
  const utils::UniqueFd fd{::open(path, O_RDONLY | O_CLOEXEC)};
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) break;
  }
  return out;
}

// The files read this way are one short line.
std::optional<std::string> read_small_file(const char* path) { return read_file_up_to(path, 4096); }

std::vector<std::string> split_at_nuls(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nul = text.find('\0');
    out.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return out;
}

// The real user id of the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> real_uid(std::uint32_t pid) {
  const auto status = read_small_file(fmt::format("/proc/{}/status", pid).c_str());
  if (!status) return std::nullopt;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  unsigned long uid = 0;
  if (std::sscanf(status->c_str() + at + 5, "%lu", &uid) != 1) return std::nullopt;
  return static_cast<uid_t>(uid);
}

std::optional<std::string> read_link(const std::string& path) {
  std::string out(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
  if (n < 0 || static_cast<std::size_t>(n) >= out.size()) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.ends_with(kDeletedSuffix)) out.resize(out.size() - kDeletedSuffix.size());
  return out;
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool in_range(std::uint32_t pid) { return pid >= 1 && pid <= max_pid(); }

// The state letter of /proc/<pid>/stat: the field after the command, which is
// in parentheses and may itself hold ") ".
std::optional<char> process_state(std::uint32_t pid) {
  const auto stat = read_small_file(fmt::format("/proc/{}/stat", pid).c_str());
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

// Waits until the process has ended or `limit` has passed. A pidfd becomes
// readable the moment its process ends; without one, the id is polled.
bool wait_gone(std::uint32_t pid, int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = now >= deadline ? std::chrono::milliseconds(0)
                                      : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd >= 0) {
      pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return !is_process_alive(pid);
    }
    if (!is_process_alive(pid)) return true;
    if (left.count() == 0) return false;
    std::this_thread::sleep_for(std::min(kPollStep, left));
  }
}

// Through syscall(): the C library's own wrappers are not declared for C++ in
// every version this builds with.
int open_pidfd(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }
bool pidfd_signal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

}  // namespace

std::uint32_t max_pid() {
  const auto text = read_small_file("/proc/sys/kernel/pid_max");
  if (!text) return kPidMaxLimit;
  unsigned long value = 0;
  if (std::sscanf(text->c_str(), "%lu", &value) != 1 || value == 0) return kPidMaxLimit;
  return value > static_cast<unsigned long>(INT_MAX) ? static_cast<std::uint32_t>(INT_MAX)
                                                    : static_cast<std::uint32_t>(value);
}

bool is_process_alive(std::uint32_t pid) {
  if (!in_range(pid)) return false;
  // ESRCH: no such process; EPERM: another user's, which this program never
  // holds the lock as.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X' && *state != 'x';
}

bool is_this_program(std::uint32_t pid) {
  if (!in_range(pid)) return false;
  const auto self = read_link("/proc/self/exe");
  const auto other = read_link(fmt::format("/proc/{}/exe", pid));
  if (!self || !other) return false;
  return *self == *other || file_name(*self) == file_name(*other);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool end_instance(std::uint32_t pid, std::chrono::milliseconds grace) {
  if (!in_range(pid) || pid == current_pid()) return false;
  // Signals sent through a pidfd reach the process that was checked, never one
  // that took over its id after it ended.
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    if (errno == ESRCH) return true;
    // EINVAL: the id is a thread, not a process; a kill() would reach the
    // whole process it belongs to, possibly this one. Only a kernel without
    // pidfds (ENOSYS) falls back to plain ids.
    if (errno != ENOSYS) return false;
  }
  const auto send = [&](int sig) {
    if (pidfd >= 0) return pidfd_signal(pidfd, sig);
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
  };
  bool gone = false;
  if (!is_process_alive(pid)) {
    gone = true;
  } else if (is_this_program(pid)) {
    if (send(SIGTERM)) {
      gone = wait_gone(pid, pidfd, grace);
      if (!gone && send(SIGKILL)) gone = wait_gone(pid, pidfd, kKillWait);
    }
    if (!gone) gone = !is_process_alive(pid);
  }
  if (pidfd >= 0) ::close(pidfd);
  return gone;
}

std::vector<RunningProcess> processes_running(std::span<const std::filesystem::path> executables) {
  std::vector<RunningProcess> out;
  if (executables.empty()) return out;
  const uid_t me = ::getuid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc{} || ptr != name.data() + name.size() || pid == 0) continue;
    // Another user's exe link cannot be read anyway; the zombie's is gone.
    const auto exe = read_link(fmt::format("/proc/{}/exe", pid));
    if (!exe) continue;
    const std::filesystem::path executable(*exe);
    if (std::find(executables.begin(), executables.end(), executable) == executables.end()) continue;
    if (real_uid(pid) != me || !is_process_alive(pid)) continue;
    const auto cmdline = read_file_up_to(fmt::format("/proc/{}/cmdline", pid).c_str(), kCommandLineCap);
    if (!cmdline) continue;
    out.push_back(RunningProcess{.pid = pid,
                                 .executable = executable,
                                 .args = split_at_nuls(*cmdline),
                                 .working_dir = read_link(fmt::format("/proc/{}/cwd", pid)).value_or("")});
  }
  return out;
}

std::vector<std::uint32_t> end_gracefully(std::span<const RunningProcess> processes, std::chrono::milliseconds limit) {
  struct Asked {
    std::uint32_t pid;
    utils::UniqueFd pidfd;
  };
  std::vector<Asked> asked;
  std::vector<std::uint32_t> left;
  for (const RunningProcess& process : processes) {
    const std::uint32_t pid = process.pid;
    if (!in_range(pid) || pid == current_pid()) continue;
    utils::UniqueFd pidfd{open_pidfd(pid)};
    if (!pidfd && errno != ENOSYS) {
      if (errno != ESRCH) left.push_back(pid);
      continue;
    }
    // Checked once the pidfd holds the process: the id still names the
    // process that was listed (a changed or unreadable link means it ended).
    const auto exe = read_link(fmt::format("/proc/{}/exe", pid));
    if (!exe || std::filesystem::path(*exe) != process.executable) continue;
    const bool sent = pidfd ? pidfd_signal(pidfd.get(), SIGTERM) : ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
    if (sent) {
      asked.push_back(Asked{pid, std::move(pidfd)});
    } else if (errno != ESRCH) {
      left.push_back(pid);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const Asked& a : asked) {
    const auto now = std::chrono::steady_clock::now();
    const auto rest =
        now >= deadline ? std::chrono::milliseconds(0) : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!wait_gone(a.pid, a.pidfd.get(), rest)) left.push_back(a.pid);
  }
  return left;
}

}  // namespace vantrel::platform
