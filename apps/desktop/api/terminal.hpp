// Starting programs with the proxy already set: a terminal emulator found on
// PATH (with the interface's variables, or running the set-up script) and an
// Electron application the user picked (with Chromium's proxy switch and the
// proxy and certificate variables). Values reach the child as argument vector
// entries and environment variables, never as shell text. The children do not
// inherit this process's NO_PROXY=* / no_proxy=*, which would send everything
// they fetch around the proxy. Starting blocks (fork, exec): run on the
// blocking pool.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/launch_result.hpp"
#include "api/launcher_params.hpp"
#include "api/results.hpp"
#include "crypto/manager.hpp"
#include "platform/dirs.hpp"
#include "proxy_state.hpp"
#include "platform/program_launch.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app::api::launch {

// A terminal emulator and how it is told to run a program with arguments.
struct TerminalEmulator {
  std::string_view name;
  // The options before the program's argument vector; none when it follows
  // directly.
  std::span<const std::string_view> run_options;
};

// The emulators tried, in order of preference (the desktop's own choice,
// x-terminal-emulator, first).
std::span<const TerminalEmulator> terminal_emulators();

// A launch that gives the child `env_set` on top of this process's
// environment, without the NO_PROXY=* that this process sets for itself
// (unless `env_set` names the variable).
platform::ProgramLaunch proxied_launch(std::string program, std::vector<std::string> args,
                                       std::map<std::string, std::string> env_set);

// Starts the first terminal emulator on `search_path` (PATH's value; this
// process's PATH when none) that can be started, trying the next installed one
// when one fails; with `command`, the terminal runs it, else the user's shell.
// The failure is the last start's, or a text naming the emulators looked for.
utils::Result<int> start_terminal(const std::optional<std::vector<std::string>>& command,
                                  const std::map<std::string, std::string>& env,
                                  std::optional<std::string_view> search_path = std::nullopt);

// The environment as a log line shows it: `{"NAME": "value", ...}`, with the
// value of a name that reads like a secret (password, token, key...) as "***"
// and the user-info of a URL left out.
std::string loggable_env(const std::map<std::string, std::string>& env);
// A proxy text ("user:pass@host:port", a URL) without its credentials.
std::string loggable_proxy(std::string_view proxy);

// The commands' work, blocking.
LaunchResult run_launch_terminal(const TerminalParams& params,
                                 std::optional<std::string_view> search_path = std::nullopt);
std::expected<LaunchResult, std::string> run_launch_electron_app(
    const ElectronAppParams& params, const platform::Folders& folders = platform::system_folders(),
    std::shared_ptr<const crypto::CertificateManager> held = nullptr);

// The command bodies.
utils::Awaitable<CommandResult<LaunchResult>> launch_terminal(TerminalParams params);
utils::Awaitable<CommandResult<LaunchResult>> launch_electron_app(std::shared_ptr<const ProxyState> state,
                                                                  ElectronAppParams params);

}  // namespace vantrel::app::api::launch
