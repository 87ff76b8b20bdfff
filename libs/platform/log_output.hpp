// The log's outputs: the line layout every output uses, the period file sink
// that writes the log file (a new file per UTC minute, hour or day when the log
// rotates, and one moved aside when it reaches its size) and the console sink. Both sinks hold formatted lines back until
// they are flushed (the log's dispatcher flushes after each line it writes
// inline and after each batch its writer thread takes), then write them whole
// with one call, so a busy log costs one write for many lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "utils/error.hpp"

namespace vantrel::platform {

// "LEVEL target: [file:line: ]message": the level right-aligned to five
// ("TRACE", "DEBUG", " INFO", " WARN", "ERROR"), coloured when `ansi`; no time
// stamp, no thread. File (from the project's top folder, "libs/core/x.cpp")
// and line appear when asked for and the event carries them (VANTREL_LOG_*).
// Control characters of the message are escaped: one event is one line.
class LineFormatter final : public spdlog::formatter {
 public:
  LineFormatter(bool ansi, bool show_file, bool show_line) : ansi_(ansi), show_file_(show_file), show_line_(show_line) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  bool ansi_;
  bool show_file_;
  bool show_line_;
};

// Whether colour codes go to an output: asked for, NO_COLOR not set (to
// anything), and the output a terminal.
bool use_colour(bool asked, bool terminal);

enum class Rotation { Never, Minutely, Hourly, Daily };

// The configured text, compared without regard to case; anything else is Never.
Rotation parse_rotation(std::string_view text);

// `filename` for Never, else `filename.YYYY-MM-DD[-HH[-MM]]` of `now` in UTC.
std::string period_file_name(std::string_view filename, Rotation rotation, std::chrono::system_clock::time_point now);

class PeriodFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::filesystem::path dir;
    std::string filename;
    Rotation rotation = Rotation::Never;
    // Period files of this log kept when a new one opens (the new one
    // included); 0 keeps them all.
    std::uint32_t max_files = 0;
    Clock clock;  // system_clock::now when empty
    // The console copy, when it has the same layout as the file: each line is
    // formatted once and written to standard output too, as ConsoleSink
    // writes it, even while no file could be opened.
    bool mirror_to_stdout = false;
    // A file that would grow past this many bytes moves aside first: the
    // file keeps its name and starts empty, the one before it becomes
    // `<name>.1`, `<name>.1` becomes `<name>.2`, and so on. 0: no limit.
    std::uint64_t max_file_bytes = 0;
    // Files of one name kept when it moves aside, itself included (the
    // oldest go); at least 1.
    std::uint32_t max_sized_files = 1;
  };

  // Opens the current period's file for appending (0600), creating it and, if
  // missing, its directory (0700).
  static utils::Result<std::shared_ptr<PeriodFileSink>> open(Options options);
  ~PeriodFileSink() override;

  // The file being written.
  std::filesystem::path current_path();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  explicit PeriodFileSink(Options options);
  utils::Result<void> open_period(std::chrono::system_clock::time_point now);
  // Opens `path` for appending as the file being written.
  utils::Result<void> open_file(const std::filesystem::path& path);
  // Moves the full file aside (see Options::max_file_bytes) and opens it anew.
  void move_aside();
  void prune();
  // Appends the lines held back to the current file (and to standard output
  // when mirrored).
  void write_pending();

  Options options_;
  int fd_ = -1;
  spdlog::memory_buf_t pending_;
  std::filesystem::path path_;
  std::uint64_t file_bytes_ = 0;  // in the file being written
  std::chrono::system_clock::time_point next_boundary_;
};

// Writes lines held back to standard output with one fwrite and an fflush, so
// they keep their order with the program's other prints to stdout.
void write_to_stdout(const spdlog::memory_buf_t& lines);

// Standard output: lines held back until flushed, then written with
// write_to_stdout.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  spdlog::memory_buf_t pending_;
};

}  // namespace vantrel::platform
