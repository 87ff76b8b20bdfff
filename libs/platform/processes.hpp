// Process identity for the instance lock: whether a recorded process id still
// runs, whether it is a copy of this program, and ending such a copy when the
// user stops a proxy that another instance holds. Nothing here ever signals a
// process that is not verified to be this program.
#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace vantrel::platform
