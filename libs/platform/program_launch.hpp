// Starting another program for the user: a browser, a terminal, an
// application with the proxy set. The program gets an argument vector and an
// environment, never a shell command line, so no text a user or a page gives
// can become a command. The child runs on its own: in a session of its own,
// with its standard streams on /dev/null, and reaped by a helper process so it
// never becomes a zombie of this one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace vantrel::platform {

struct ProgramLaunch {
  // An absolute path, or a bare name looked up on PATH.
  std::string program;
  // The arguments after the program's name (argv[1..]).
  std::vector<std::string> args;
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env_set;
  // Variables taken out of the child's environment.
  std::vector<std::string> env_unset;
  // Start from this process's environment; otherwise from `env_set` alone.
  bool inherit_env = true;
  // The child's working folder; this process's when none.
  std::optional<std::filesystem::path> working_dir;
};

// The full path of `name`: itself when it holds a '/' and is an executable
// file, else the first executable file of that name in the folders of `path`
// (PATH's value; this process's PATH when none). None when not found.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> path = std::nullopt);

// The environment a launch gives its child, as "NAME=value" entries sorted by
// name. A name that is empty or holds '=' or NUL, and a value with NUL, are
// refused.
utils::Result<std::vector<std::string>> launch_environment(const ProgramLaunch& launch);

// Starts the program and returns its process id once it runs (the exec
// succeeded); the failure of the exec (no such program, not executable) is the
// error. Never waits for the program to end.
utils::Result<int> launch_program(const ProgramLaunch& launch);

}  // namespace vantrel::platform
