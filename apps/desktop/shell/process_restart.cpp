#include "shell/process_restart.hpp"

#include <dirent.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::app::shell {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

// Process-wide, in the registry so that each test starts without one.
struct RestartAsked {
  std::atomic<bool> value{false};
};

std::atomic<bool>& restart_flag() { return utils::process_registry().get<RestartAsked>().value; }

// Everything above the standard three, so no socket, lock or file of the old
// run lives on in the new one (most are close-on-exec; not all libraries
// make theirs so).
void close_inherited_descriptors() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  std::vector<int> open;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) open.push_back(fd);
  }
  ::closedir(dir);
  for (const int fd : open) ::close(fd);
}

}  // namespace

void request_restart() { restart_flag().store(true); }
bool restart_requested() { return restart_flag().load(); }

std::string exec_again(const std::string& executable, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Before anything of this run is closed: a name that cannot run leaves it whole.
  if (::access(executable.c_str(), X_OK) != 0) return utils::errno_text(errno);
  std::fflush(nullptr);
  close_inherited_descriptors();
  ::execv(executable.c_str(), args.data());
  return utils::errno_text(errno);
}

void restart_if_requested(int argc, char** argv) {
  if (!restart_requested()) return;
  const std::vector<std::string> args(argv, argv + argc);
  VANTREL_LOG_INFO(log(), "Restarting: a new run of the program with the same command line");
  utils::log::flush();
  const std::string why = exec_again("/proc/self/exe", args);
  VANTREL_LOG_ERROR(log(), "Failed to restart the program: {}", why);
  utils::log::flush();
}

}  // namespace vantrel::app::shell
