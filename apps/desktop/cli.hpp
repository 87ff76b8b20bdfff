// The program's command line: `vantrel [--headless] [--help | --version |
// --new-interface-token] [LINK]`,
// LINK being a `vantrel:` link (how the desktop starts the program for one).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/app_config.hpp"
#include "utils/error.hpp"

namespace vantrel::app {

struct CliOptions {
  bool help = false;
  bool version = false;
  // Run the proxy without a window until SIGINT or SIGTERM.
  bool headless = false;
  // Replace the interface's kept token and end.
  bool new_interface_token = false;
  // The `vantrel:` link the program was started with.
  std::optional<std::string> link;
};

// The options of `args` (without the program name), or the message for a
// command line the program does not understand.
utils::Result<CliOptions> parse_cli(std::span<const char* const> args);

std::string help_text();
std::string version_text();  // "vantrel <version>"
// The version line and the data paths, one per line.
std::string start_text(const platform::AppPaths& paths, const std::filesystem::path& logs_dir);

// Exit code for a bad command line.
inline constexpr int kUsageExitCode = 2;

}  // namespace vantrel::app
