// The logging facade every library logs through: one spdlog logger per target,
// named by the emitting module's path (`vantrel_core::proxy_manager`), whose
// level comes from one process-wide directive filter.
//
//   static const auto log = vantrel::utils::log::logger("vantrel_core::proxy_manager");
//   log->info("[START] Proxy started | port={}", port);
//
// Until the platform's logger set-up installs the outputs, every logger is off
// and its events go nowhere; loggers made before that start writing once the
// outputs are installed. A rejected event costs only spdlog's level test.
// spdlog's plain calls carry no source location: call sites that want the file
// and line shown (show_file / show_line_number) use VANTREL_LOG_AT.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace vantrel::utils::log {

using Level = spdlog::level::level_enum;

// A comma-separated list of directives: a level name (trace, debug, info, warn,
// error, off) for every target, or `target=level` for a target and the module
// paths below it (`vantrel_core` covers `vantrel_core::proxy_manager`, not
// `vantrel_core_x`). The directive with the longest matching target wins; a
// target no directive covers is off.
class Filter {
 public:
  // Everything off.
  Filter() = default;

  // The whole expression, or nothing when it is empty or any directive does
  // not parse.
  static std::optional<Filter> parse(std::string_view expression);
  // Every directive that parses; each one that does not is skipped with a
  // notice on standard error.
  static Filter parse_lossy(std::string_view expression);

  // The most verbose level enabled for `target`.
  Level level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// The logger of `target`, made on first use and cached; calls take a lock, so
// keep the result (a function-local static is the usual place).
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Makes `sinks` the outputs of every logger, the existing ones included, and
// applies `filter`'s level to each. Meant to be called once, by the platform's
// logger set-up; a later call replaces the outputs and levels.
void install(std::vector<spdlog::sink_ptr> sinks, Filter filter);

}  // namespace vantrel::utils::log

// An event carrying its source file and line: VANTREL_LOG_AT(log, spdlog::level::debug, "x={}", x).
#define VANTREL_LOG_AT(logger, level, ...) \
  (logger)->log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, level, __VA_ARGS__)
