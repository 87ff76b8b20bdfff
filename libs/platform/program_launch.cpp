#include "platform/program_launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/io_error.hpp"
#include "utils/unique_fd.hpp"

extern char** environ;

namespace vantrel::platform {

namespace {

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// One record the helper processes send back on the status pipe. Each is far
// below PIPE_BUF, so a write of one is never mixed with another's.
struct StatusRecord {
  int kind;  // kChildPid or kExecErrno
  int value;
};
constexpr int kChildPid = 1;
constexpr int kExecErrno = 2;

void write_status(int fd, int kind, int value) {
  const StatusRecord record{kind, value};
  while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, const char* dir, int null_fd,
                             int status_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGPIPE ignored here is not the child's
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  // Nothing of this process's but the status pipe (closed by the exec) follows the child.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (dir != nullptr && ::chdir(dir) != 0) {
    write_status(status_fd, kExecErrno, errno);
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  write_status(status_fd, kExecErrno, errno);
  ::_exit(127);
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(name)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  std::string search;
  if (path) {
    search = std::string(*path);
  } else if (const char* env = std::getenv("PATH")) {
    search = env;
  } else {
    search = "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest = search;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry is the working folder, which a launcher never searches.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

utils::Result<std::vector<std::string>> launch_environment(const ProgramLaunch& launch) {
  for (const auto& [name, value] : launch.env_set) {
    if (!valid_name(name)) return utils::fail(utils::ProxyError::invalid_config("invalid environment variable name"));
    if (value.find('\0') != std::string::npos) {
      return utils::fail(utils::ProxyError::invalid_config(fmt::format("environment variable {} holds a NUL", name)));
    }
  }
  std::map<std::string, std::string, std::less<>> merged;
  if (launch.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry{*e};
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      merged.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& name : launch.env_unset) merged.erase(name);
  for (const auto& [name, value] : launch.env_set) merged.insert_or_assign(name, value);
  std::vector<std::string> entries;
  entries.reserve(merged.size());
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  return entries;
}

utils::Result<int> launch_program(const ProgramLaunch& launch) {
  const auto path = find_program(launch.program);
  if (!path) return utils::fail(utils::ProxyError::io(fmt::format("program not found: {}", launch.program)));
  for (const auto& arg : launch.args) {
    if (arg.find('\0') != std::string::npos) return utils::fail(utils::ProxyError::invalid_config("argument holds a NUL"));
  }
  auto env = launch_environment(launch);
  if (!env) return utils::fail(std::move(env.error()));

  // Everything the children need is built before the fork.
  const std::string path_text = path->string();
  std::vector<std::string> arg_texts;
  arg_texts.reserve(launch.args.size() + 1);
  arg_texts.push_back(path->filename().string());
  arg_texts.insert(arg_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : *env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = launch.working_dir ? launch.working_dir->string() : std::string{};

  utils::UniqueFd null_fd{::open("/dev/null", O_RDWR | O_CLOEXEC)};
  if (!null_fd) return utils::fail(utils::errno_error(errno));
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return utils::fail(utils::errno_error(errno));
  utils::UniqueFd status_read{fds[0]};
  utils::UniqueFd status_write{fds[1]};

  const pid_t helper = ::fork();
  if (helper < 0) return utils::fail(utils::errno_error(errno));
  if (helper == 0) {
    // The helper starts the program in a session of its own and ends at once,
    // so the program is reparented and reaped by the system, not by us.
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      exec_child(path_text.c_str(), argv.data(), envp.data(), dir.empty() ? nullptr : dir.c_str(), null_fd.get(),
                 status_write.get());
    }
    if (child < 0) {
      write_status(status_write.get(), kExecErrno, errno);
      ::_exit(1);
    }
    write_status(status_write.get(), kChildPid, child);
    ::_exit(0);
  }
  status_write.reset();
  int wstatus = 0;
  while (::waitpid(helper, &wstatus, 0) < 0 && errno == EINTR) {
  }

  // The pipe reads its end once the helper has ended and the program's exec
  // closed the last copy of the write end (or the exec failed and said why).
  int child_pid = -1;
  int exec_errno = 0;
  StatusRecord record{};
  while (true) {
    const ssize_t n = ::read(status_read.get(), &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == kChildPid) child_pid = record.value;
    if (record.kind == kExecErrno) exec_errno = record.value;
  }
  if (exec_errno != 0) {
    return utils::fail(utils::ProxyError::io(fmt::format("could not start {}: {}", path_text, std::strerror(exec_errno))));
  }
  if (child_pid <= 0) return utils::fail(utils::ProxyError::io(fmt::format("could not start {}", path_text)));
  return child_pid;
}

}  // namespace vantrel::platform
