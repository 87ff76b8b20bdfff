#include "platform/logger.hpp"

#include <cstdio>
#include <string>

#include <unistd.h>
#include <mutex>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/log_output.hpp"

namespace vantrel::platform {
namespace {

void print_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

void set_up(const AppConfig& config) {
  const LoggingConfig& logging = config.logging;
  const auto dir = config.directories.logs_dir();
  if (auto made = create_private_dirs(dir); !made) {
    print_stderr(fmt::format("Warning: Failed to create log directory: {}", made.error().text()));
  }

  std::vector<spdlog::sink_ptr> sinks;
  // A file is no terminal, but one asked to carry colour does (read with less -R).
  const bool file_colour = use_colour(logging.file_ansi, true);
  const bool console_colour = use_colour(logging.console_ansi, ::isatty(1) == 1);
  // A console copy laid out like the file is the file's lines, formatted once.
  const bool mirrored = logging.console_output && console_colour == file_colour;
  auto file = PeriodFileSink::open({.dir = dir,
                                    .filename = logging.filename,
                                    .rotation = parse_rotation(logging.rotation),
                                    .max_files = logging.max_log_files,
                                    .clock = {},
                                    .mirror_to_stdout = mirrored,
                                    .max_file_bytes = kLogFileBytes,
                                    .max_sized_files = kLogFilesBySize});
  if (file) {
    (*file)->set_formatter(std::make_unique<LineFormatter>(file_colour, logging.show_file, logging.show_line_number));
    sinks.push_back(std::move(*file));
  } else {
    // No file to write: the log goes on with the console copy alone.
    print_stderr(fmt::format("Warning: Failed to open log file {}: {}", (dir / logging.filename).string(),
                             file.error().text()));
  }
  if (logging.console_output && !(file && mirrored)) {
    auto console = std::make_shared<ConsoleSink>();
    console->set_formatter(std::make_unique<LineFormatter>(console_colour, logging.show_file, logging.show_line_number));
    sinks.push_back(std::move(console));
  }

  const auto env = env_text(kLogFilterVar);
  const std::optional<std::string_view> from_env = env ? std::optional<std::string_view>(*env) : std::nullopt;
  utils::log::install(std::move(sinks), select_filter(logging.level, from_env));

  static const auto log = utils::log::logger("vantrel_platform::logger");
  VANTREL_LOG_INFO(log, "Logger initialized - level: {}, file: {}", effective_level_text(logging.level, from_env),
                   (dir / logging.filename).string());
}

}  // namespace

std::string effective_level_text(std::string_view level, std::optional<std::string_view> env) {
  if (env && utils::log::Filter::parse(*env)) return fmt::format("{} (from {})", *env, kLogFilterVar);
  return std::string(level);
}

utils::log::Filter select_filter(std::string_view level, std::optional<std::string_view> env) {
  if (env) {
    if (auto filter = utils::log::Filter::parse(*env)) return std::move(*filter);
  }
  return utils::log::Filter::parse_lossy(level);
}

void init_logging(bool console) {
  AppConfig config = global_app_config();
  config.logging.console_output = console;
  init_logger(std::move(config));
}

void init_logger(std::optional<AppConfig> config) {
  static std::once_flag once;
  std::call_once(once, [&] { set_up(config ? *config : global_app_config()); });
}

}  // namespace vantrel::platform
