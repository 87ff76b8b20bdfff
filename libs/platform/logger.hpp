// The process-wide log set-up: from the `logging` and `directories` sections
// of the configuration, a log file in the log directory (rotating by UTC
// period when asked, and by size always) and a copy on standard output, both
// behind one directive filter taken from VANTREL_LOG when that parses, else
// from `logging.level`.
// Runs once per process; events logged before it are lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_config.hpp"
#include "utils/log.hpp"

namespace vantrel::platform {

// The environment variable whose filter, when it parses, replaces the level.
inline constexpr const char* kLogFilterVar = "VANTREL_LOG";

// The log file's bound: at this size it moves aside (`vantrel.log.1`, then
// `.2`, ...) and starts again, and this many files of it are kept in all.
inline constexpr std::uint64_t kLogFileBytes = 10 * 1024 * 1024;
inline constexpr std::uint32_t kLogFilesBySize = 5;

// init_logger with a copy of global_app_config() whose console_output is `console`.
void init_logging(bool console);

// Sets up the log from `config`, or from global_app_config() without one.
// Only the first call in a process does anything.
void init_logger(std::optional<AppConfig> config = std::nullopt);

// The filter the set-up installs: `env` when given and it parses, else `level`
// (bad directives skipped with a notice on standard error).
utils::log::Filter select_filter(std::string_view level, std::optional<std::string_view> env);
// The level the start line names: VANTREL_LOG's directives when they are the
// ones in force ("info (from VANTREL_LOG)"), else the configured level.
std::string effective_level_text(std::string_view level, std::optional<std::string_view> env);

}  // namespace vantrel::platform
