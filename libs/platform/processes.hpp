// Process identity for the instance lock: whether a recorded process id still
// runs, whether it is a copy of this program, and ending such a copy when the
// user stops a proxy that another instance holds; only a process verified to
// be this program is ever killed. Also the user's processes of a given
// executable with their command lines, and asking such processes to end
// without ever forcing them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vantrel::platform {

// The kernel's largest process id (/proc/sys/kernel/pid_max), at most INT_MAX.
std::uint32_t max_pid();

// True when `pid` names a running process that this user may signal. 0, ids
// above max_pid(), a zombie and another user's process (EPERM) are not alive.
bool is_process_alive(std::uint32_t pid);

// True when /proc/<pid>/exe names the executable this process runs: the same
// path (a rebuilt binary, shown with " (deleted)", still counts) or the same
// file name (another copy of the program). False when it cannot be read.
bool is_this_program(std::uint32_t pid);

std::uint32_t current_pid();

// Ends another instance of this program: only when `pid` is alive and this
// program (and not this very process), SIGTERM, up to `grace` for it to end,
// then SIGKILL. True when the process is gone afterwards (or was already);
// false when it was left alone or outlived both signals. Blocks: call it from
// a blocking context.
bool end_instance(std::uint32_t pid, std::chrono::milliseconds grace);

// A process of this user as /proc shows it.
struct RunningProcess {
  std::uint32_t pid = 0;
  // The target of /proc/<pid>/exe, without the " (deleted)" of a file
  // replaced on disk (an upgrade).
  std::filesystem::path executable;
  // /proc/<pid>/cmdline split at its NULs, argv[0] first.
  std::vector<std::string> args;
  // The target of /proc/<pid>/cwd; empty when it cannot be read.
  std::filesystem::path working_dir;
};

// This user's processes (same real user id) whose executable is one of
// `executables` (paths as the kernel shows them: absolute, links resolved).
// Zombies and processes whose executable cannot be read are not listed.
// Reads /proc: call it from a blocking context.
std::vector<RunningProcess> processes_running(std::span<const std::filesystem::path> executables);

// Asks each process to end (SIGTERM) and waits up to `limit` for all of them;
// never forces one, so a program that saves its state when asked can finish.
// The signal goes through a pidfd and only while the process still runs the
// executable it was listed with, so an id another program took over is never
// reached. The ids still running afterwards. Blocks.
std::vector<std::uint32_t> end_gracefully(std::span<const RunningProcess> processes, std::chrono::milliseconds limit);

}  // namespace vantrel::platform
