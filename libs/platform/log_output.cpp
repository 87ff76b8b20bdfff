#include "platform/log_output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "utils/io_error.hpp"
#include "utils/text.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

void append(spdlog::memory_buf_t& dest, std::string_view s) { dest.append(s.data(), s.data() + s.size()); }

// The message with every control character (C0, DEL and C1) and line or
// paragraph separator (U+2028, U+2029) in the program's debug notation ("\n",
// "\r", "\t", "\u{1b}", "\u{2028}"): a text from a client or a server (a TLS
// server name, a header) can then neither start a line of its own that looks
// like the program's, in a terminal or a viewer that breaks lines at Unicode
// separators, nor drive the terminal that shows it.
void append_escaped(spdlog::memory_buf_t& dest, std::string_view s) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto breaking = utils::line_breaking_char_at(s, i);
    if (!breaking) continue;
    if (i > plain) append(dest, s.substr(plain, i - plain));
    switch (breaking->code) {
      case '\n': append(dest, "\\n"); break;
      case '\r': append(dest, "\\r"); break;
      case '\t': append(dest, "\\t"); break;
      default: fmt::format_to(std::back_inserter(dest), "\\u{{{:x}}}", static_cast<std::uint32_t>(breaking->code)); break;
    }
    i += breaking->size - 1;
    plain = i + 1;
  }
  if (s.size() > plain) append(dest, s.substr(plain));
}

// The source path from the project's top folder ("libs/core/session.cpp"),
// however the compiler was handed it (absolute, or relative to the build
// folder when ccache rewrites it); a path outside the tree stays as it is.
std::string_view project_path(std::string_view path) {
  static constexpr std::string_view kTopFolders[] = {"libs/", "apps/", "tests/", "bench/"};
  for (std::size_t start = 0; start < path.size();) {
    const std::string_view rest = path.substr(start);
    for (const std::string_view top : kTopFolders) {
      if (rest.starts_with(top)) return rest;
    }
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

// The suffix length after "filename." of a period file name.
std::size_t stamp_length(Rotation rotation) {
  switch (rotation) {
    case Rotation::Minutely: return 16;  // YYYY-MM-DD-HH-MM
    case Rotation::Hourly: return 13;    // YYYY-MM-DD-HH
    case Rotation::Daily: return 10;     // YYYY-MM-DD
    case Rotation::Never: break;
  }
  return 0;
}

bool is_stamp(std::string_view s, Rotation rotation) {
  if (s.size() != stamp_length(rotation)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 4 || i == 7 || i == 10 || i == 13;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

system_clock::time_point period_end(Rotation rotation, system_clock::time_point now) {
  switch (rotation) {
    case Rotation::Minutely: return floor<minutes>(now) + minutes(1);
    case Rotation::Hourly: return floor<hours>(now) + hours(1);
    case Rotation::Daily: return floor<days>(now) + days(1);
    case Rotation::Never: break;
  }
  return system_clock::time_point::max();
}

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using spdlog::level::level_enum;
  std::string_view level = "ERROR";
  std::string_view colour = "\x1b[31m";
  switch (msg.level) {
    case level_enum::trace: level = "TRACE", colour = "\x1b[35m"; break;
    case level_enum::debug: level = "DEBUG", colour = "\x1b[34m"; break;
    case level_enum::info: level = " INFO", colour = "\x1b[32m"; break;
    case level_enum::warn: level = " WARN", colour = "\x1b[33m"; break;
    default: break;
  }
  if (ansi_) {
    append(dest, colour);
    append(dest, level);
    append(dest, "\x1b[0m");
  } else {
    append(dest, level);
  }
  append(dest, " ");
  append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  append(dest, ":");
  const bool file = show_file_ && msg.source.filename != nullptr && msg.source.filename[0] != '\0';
  const bool line = show_line_ && !msg.source.empty();
  if (file || line) {
    append(dest, " ");
    if (file) append(dest, project_path(msg.source.filename));
    if (file && line) append(dest, ":");
    if (line) fmt::format_to(std::back_inserter(dest), "{}", msg.source.line);
    append(dest, ":");
  }
  append(dest, " ");
  append_escaped(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  append(dest, "\n");
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>(ansi_, show_file_, show_line_);
}

bool use_colour(bool asked, bool terminal) {
  const char* no_colour = std::getenv("NO_COLOR");
  return asked && terminal && (no_colour == nullptr || no_colour[0] == '\0');
}

Rotation parse_rotation(std::string_view text) {
  // ASCII lower-casing is enough: no other character lower-cases into these words.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "minutely") return Rotation::Minutely;
  if (lower == "hourly") return Rotation::Hourly;
  if (lower == "daily") return Rotation::Daily;
  return Rotation::Never;
}

std::string period_file_name(std::string_view filename, Rotation rotation, system_clock::time_point now) {
  if (rotation == Rotation::Never) return std::string(filename);
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss time{floor<minutes>(now - day)};
  std::string name = fmt::format("{}.{:04}-{:02}-{:02}", filename, static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  if (rotation == Rotation::Hourly || rotation == Rotation::Minutely) {
    name += fmt::format("-{:02}", time.hours().count());
  }
  if (rotation == Rotation::Minutely) name += fmt::format("-{:02}", time.minutes().count());
  return name;
}

PeriodFileSink::PeriodFileSink(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return system_clock::now(); };
  formatter_ = std::make_unique<LineFormatter>(false, false, false);
}

utils::Result<std::shared_ptr<PeriodFileSink>> PeriodFileSink::open(Options options) {
  std::shared_ptr<PeriodFileSink> sink(new PeriodFileSink(std::move(options)));
  if (auto opened = sink->open_period(sink->options_.clock()); !opened) return utils::fail(opened.error());
  return sink;
}

fs::path PeriodFileSink::current_path() {
  std::lock_guard lock(mutex_);
  return path_;
}

utils::Result<void> PeriodFileSink::open_period(system_clock::time_point now) {
  // Even when the open fails, the next try waits for the next period.
  next_boundary_ = period_end(options_.rotation, now);
  if (auto opened = open_file(options_.dir / period_file_name(options_.filename, options_.rotation, now)); !opened) {
    return opened;
  }
  prune();
  return {};
}

utils::Result<void> PeriodFileSink::open_file(const fs::path& path) {
  const auto open_path = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600); };
  int fd = open_path();
  if (fd < 0 && errno == ENOENT) {
    if (auto made = create_private_dirs(path.parent_path()); !made) return utils::fail(made.error());
    fd = open_path();
  }
  if (fd < 0) return utils::fail(utils::errno_error(errno));
  // Until a new file opens, lines keep going to the old one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  struct stat st{};
  file_bytes_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {};
}

void PeriodFileSink::move_aside() {
  const fs::path current = path_;
  const auto aside = [&](std::uint32_t n) { return fs::path(current.string() + "." + std::to_string(n)); };
  const std::uint32_t older = options_.max_sized_files > 1 ? options_.max_sized_files - 1 : 0;
  if (older == 0) {
    // Nothing is kept beside it: the file starts again where it is.
    if (fd_ >= 0 && ::ftruncate(fd_, 0) == 0) file_bytes_ = 0;
    return;
  }
  ::unlink(aside(older).c_str());
  for (std::uint32_t n = older; n > 1; --n) (void)::rename(aside(n - 1).c_str(), aside(n).c_str());
  if (::rename(current.c_str(), aside(1).c_str()) != 0) return;  // lines go on to the file as it is
  (void)open_file(current);
}

void PeriodFileSink::prune() {
  if (options_.rotation == Rotation::Never || options_.max_files == 0) return;
  const std::string prefix = fs::path(options_.filename).filename().string() + ".";
  const std::string current = path_.filename().string();
  const std::string current_stamp = current.substr(std::min(prefix.size(), current.size()));
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  // An earlier period's file, or one of it moved aside for its size
  // ("<stamp>.<n>"), by its period's stamp.
  std::vector<std::pair<std::string, std::string>> older;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::string_view stamp = rest.substr(0, stamp_length(options_.rotation));
    if (!is_stamp(stamp, options_.rotation) || stamp == current_stamp) continue;
    const std::string_view piece = rest.substr(stamp.size());
    const bool numbered = piece.size() > 1 && piece[0] == '.' &&
                          std::all_of(piece.begin() + 1, piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!piece.empty() && !numbered) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    older.emplace_back(std::string(stamp), name);
  }
  std::vector<std::string> stamps;
  for (const auto& [stamp, name] : older) stamps.push_back(stamp);
  // The stamps sort as they follow in time.
  std::sort(stamps.begin(), stamps.end());
  stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
  const std::size_t keep = options_.max_files - 1;  // the current period is one of them
  if (stamps.size() <= keep) return;
  const std::string& newest_dropped = stamps[stamps.size() - keep - 1];
  for (const auto& [stamp, name] : older) {
    if (stamp <= newest_dropped) ::unlink((dir / name).c_str());
  }
}

namespace {

// Held-back lines past this size are written at once, without waiting for the flush.
constexpr std::size_t kPendingLimit = 64 * 1024;

}  // namespace

void PeriodFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (options_.rotation != Rotation::Never) {
    const auto now = options_.clock();
    if (now >= next_boundary_) {
      // Lines of the period that ended belong to its file.
      write_pending();
      (void)open_period(now);
    }
  }
  if (fd_ < 0 && !options_.mirror_to_stdout) return;
  formatter_->format(msg, pending_);
  if (pending_.size() >= kPendingLimit) write_pending();
}

void PeriodFileSink::flush_() { write_pending(); }

void PeriodFileSink::write_pending() {
  // A full file moves aside before these lines, which then start the new one.
  if (options_.max_file_bytes > 0 && fd_ >= 0 && file_bytes_ > 0 &&
      file_bytes_ + pending_.size() > options_.max_file_bytes) {
    move_aside();
  }
  // One append for all of them keeps them whole beside other writers of the
  // file; a failed write loses these lines only.
  std::size_t done = 0;
  while (fd_ >= 0 && done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  file_bytes_ += done;
  if (options_.mirror_to_stdout) write_to_stdout(pending_);
  pending_.clear();
}

PeriodFileSink::~PeriodFileSink() {
  write_pending();
  if (fd_ >= 0) ::close(fd_);
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  formatter_->format(msg, pending_);
  if (pending_.size() >= kPendingLimit) flush_();
}

void write_to_stdout(const spdlog::memory_buf_t& lines) {
  if (lines.size() == 0) return;
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

void ConsoleSink::flush_() {
  write_to_stdout(pending_);
  pending_.clear();
}

}  // namespace vantrel::platform
