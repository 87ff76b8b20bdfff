// A restart of the program that the interface asks for (plugin:process|restart,
// after an update was installed, say): the run ends as a confirmed quit does,
// clean-up included, and then the process becomes a new run of the same
// executable with the same command line. The new run is exec'd, not spawned:
// it keeps the process id and the terminal, and the old run's locks are gone
// before it starts, so it is the one instance again.
#pragma once

#include <string>
#include <vector>

namespace vantrel::app::shell {

// Marks the process for a restart once its run has ended.
void request_restart();
bool restart_requested();

// Replaces the process with `executable` run with `argv` (argv[0] included),
// as given: never through a shell. Every descriptor but the standard three is
// closed first. Returns only when that fails, with why; a name that cannot
// be run at all is found out before anything is closed.
std::string exec_again(const std::string& executable, const std::vector<std::string>& argv);

// At the end of main: when a restart was asked for, the same executable
// (/proc/self/exe) with `argv`; returns when none was, or with the error
// logged when it failed.
void restart_if_requested(int argc, char** argv);

}  // namespace vantrel::app::shell
