// The logging facade every library logs through: one spdlog logger per target,
// named by the emitting module's path (`vantrel_core::proxy_manager`), whose
// level comes from one process-wide directive filter.
//
//   static const auto log = vantrel::utils::log::logger("vantrel_core::proxy_manager");
//   VANTREL_LOG_INFO(log, "[START] Proxy started | port={}", port);
//
// Until the platform's logger set-up installs the outputs, every logger is off
// and its events go nowhere; loggers made before that start writing once the
// outputs are installed. Log through the VANTREL_LOG_* macros: they carry the
// call site's file and line (shown when show_file / show_line_number ask), and
// a rejected event costs only the level test, its arguments not even evaluated.
// spdlog's plain calls (log->info(...)) carry no location.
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

// From now on every event is copied into a queue of `capacity` events and
// written to the outputs by one thread of its own, so a caller (an I/O thread)
// never waits on a file or the console; only a full queue makes it wait, and no
// event is dropped. The queue is written out at a normal exit. For the program;
// tests keep the direct delivery, where an event is out when the call returns.
void write_in_background(std::size_t capacity = 8192);
// Back to the direct delivery, after the queue is written out.
void write_inline();
// Waits until every event logged so far reached the outputs, then flushes them.
void flush();

}  // namespace vantrel::utils::log

// An event at `level` carrying its source file and line:
//   VANTREL_LOG(log, spdlog::level::debug, "x={}", x);
// The arguments are evaluated only when the level is enabled.
#define VANTREL_LOG(logger, level, ...)                                                                      \
  do {                                                                                                       \
    const auto& vantrel_log_logger_ = (logger);                                                              \
    if (vantrel_log_logger_->should_log(level)) {                                                            \
      vantrel_log_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
                               level, __VA_ARGS__);                                                          \
    }                                                                                                        \
  } while (false)

#define VANTREL_LOG_TRACE(logger, ...) VANTREL_LOG(logger, ::spdlog::level::trace, __VA_ARGS__)
#define VANTREL_LOG_DEBUG(logger, ...) VANTREL_LOG(logger, ::spdlog::level::debug, __VA_ARGS__)
#define VANTREL_LOG_INFO(logger, ...) VANTREL_LOG(logger, ::spdlog::level::info, __VA_ARGS__)
#define VANTREL_LOG_WARN(logger, ...) VANTREL_LOG(logger, ::spdlog::level::warn, __VA_ARGS__)
#define VANTREL_LOG_ERROR(logger, ...) VANTREL_LOG(logger, ::spdlog::level::err, __VA_ARGS__)
