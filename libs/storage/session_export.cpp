#include "storage/session_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "storage/har.hpp"
#include "storage/pcap.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"

namespace vantrel::storage {
namespace {

namespace fs = std::filesystem;

// Text is written out in pieces of about this size.
constexpr std::size_t kFlushBytes = 256 * 1024;

const auto& commands_log() {
  static const auto log = utils::log::logger("vantrel_lib::api::commands");
  return log;
}

// The file an export writes: a private temporary file in the target's folder,
// renamed over the target by commit(). Dropped without commit, it is removed.
class ExportFile {
 public:
  ExportFile() = default;
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  ~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  // The system's error text on failure.
  std::expected<void, std::string> open(const fs::path& target) {
    target_ = target;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string name = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    // Created 0600: captured traffic is private to the user.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(utils::errno_text(errno));
    fd_ = fd;
    temp_ = std::move(name);
    return {};
  }

  // Buffers `bytes`, writing out whole pieces.
  std::expected<void, std::string> write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() < kFlushBytes) return {};
    return flush();
  }
  std::string& buffer() noexcept { return buffer_; }

  std::expected<void, std::string> flush() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(utils::errno_text(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return {};
  }

  // Everything on disk and the file closed.
  std::expected<void, std::string> close() {
    if (auto flushed = flush(); !flushed) return flushed;
    if (::fsync(fd_) != 0) return std::unexpected(utils::errno_text(errno));
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close is interrupted.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(utils::errno_text(errno));
    return {};
  }
  // The closed file takes the target's place in one step.
  std::expected<void, std::string> replace_target() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(utils::errno_text(errno));
    temp_.clear();
    return {};
  }
  std::expected<void, std::string> commit() {
    if (auto closed = close(); !closed) return closed;
    return replace_target();
  }

 private:
  fs::path target_;
  std::string temp_;
  int fd_ = -1;
  std::string buffer_;
};

// The failure of one step of an export: the text the user sees.
using Failure = std::string;

std::expected<ExportOutcome, Failure> export_json(const core::SessionStorage& storage, const fs::path& path) {
  ExportFile file;
  if (auto opened = file.open(path); !opened) return std::unexpected("Failed to write JSON file: " + opened.error());
  std::uint64_t count = 0;
  std::optional<std::string> write_error;
  std::string element;
  file.buffer() += '[';
  auto visit = [&](const core::SessionSummary& summary) {
    // Each element as the indented list has it: two spaces in, one per line.
    element = core::serialize_summaries_pretty(std::span(&summary, 1));
    // "[\n  {...}\n]": the element's lines between the brackets.
    file.buffer() += count == 0 ? "\n" : ",\n";
    file.buffer().append(element, 2, element.size() - 4);
    ++count;
    if (file.buffer().size() >= kFlushBytes) {
      if (auto flushed = file.flush(); !flushed) {
        write_error = flushed.error();
        return false;
      }
    }
    return true;
  };
  auto walked = storage.for_each_session_summary(visit);
  if (!walked) return std::unexpected(fmt::format("Failed to list sessions: {}", walked.error().to_string()));
  if (write_error) return std::unexpected("Failed to write JSON file: " + *write_error);
  file.buffer() += count == 0 ? "]" : "\n]";
  if (auto committed = file.commit(); !committed) {
    return std::unexpected("Failed to write JSON file: " + committed.error());
  }
  VANTREL_LOG_INFO(commands_log(), "Exported {} sessions to JSON: {}", count, path.native());
  return ExportOutcome{count, count};
}

std::expected<ExportOutcome, Failure> export_har(const core::SessionStorage& storage, const fs::path& path) {
  ExportFile file;
  if (auto opened = file.open(path); !opened) return std::unexpected("Failed to write HAR file: " + opened.error());
  HarTextWriter writer(file.buffer());
  writer.begin();
  std::optional<std::string> write_error;
  auto visit = [&](const core::SessionRecord& record) {
    writer.add(har_entry_from_session(record));
    if (file.buffer().size() >= kFlushBytes) {
      if (auto flushed = file.flush(); !flushed) {
        write_error = flushed.error();
        return false;
      }
    }
    return true;
  };
  auto walked = storage.for_each_session(visit);
  if (!walked) return std::unexpected(fmt::format("Failed to create HAR: {}", walked.error().to_string()));
  if (write_error) return std::unexpected("Failed to write HAR file: " + *write_error);
  writer.finish();
  if (auto committed = file.commit(); !committed) {
    return std::unexpected("Failed to write HAR file: " + committed.error());
  }
  VANTREL_LOG_INFO(commands_log(), "Exported {} sessions to HAR: {}", writer.entries(), path.native());
  return ExportOutcome{writer.entries(), writer.entries()};
}

std::expected<ExportOutcome, Failure> export_pcap(const core::SessionStorage& storage, const fs::path& path) {
  ExportFile file;
  if (auto opened = file.open(path); !opened) {
    return std::unexpected("Failed to write PCAP file: Failed to create file: " + opened.error());
  }
  const auto global = write_pcap_global_header(kPcapMagic, 2, 4, 0, 0, kPcapSnapLen, kPcapLinkEthernet);
  file.buffer().append(reinterpret_cast<const char*>(global.data()), global.size());
  std::optional<std::string> write_error;
  auto sink = [&](PcapFrame&& frame) {
    if (write_error) return;
    const std::uint64_t secs = frame.timestamp_us / 1'000'000;
    const auto ts_sec =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(secs, std::numeric_limits<std::uint32_t>::max()));
    const auto ts_usec = static_cast<std::uint32_t>(frame.timestamp_us % 1'000'000);
    const auto len = static_cast<std::uint32_t>(frame.bytes.size());
    const auto header = write_pcap_record(ts_sec, ts_usec, len, len);
    std::string& out = file.buffer();
    out.append(reinterpret_cast<const char*>(header.data()), header.size());
    out.append(reinterpret_cast<const char*>(frame.bytes.data()), frame.bytes.size());
    if (out.size() >= kFlushBytes) {
      if (auto flushed = file.flush(); !flushed) write_error = flushed.error();
    }
  };
  PcapWriter writer(sink);
  std::uint64_t read = 0;
  auto visit = [&](const core::SessionRecord& record) {
    ++read;
    if (auto added = writer.add_session(record, storage); !added) {
      VANTREL_LOG_WARN(commands_log(), "Failed to add session {} to PCAP: {}", record.id, added.error());
    }
    return !write_error;
  };
  auto walked = storage.for_each_session(visit);
  if (!walked) {
    return std::unexpected(
        fmt::format("Failed to create PCAP: Failed to list sessions: {}", walked.error().to_string()));
  }
  writer.finish();
  if (write_error) return std::unexpected("Failed to write PCAP file: Failed to write packet data: " + *write_error);
  if (auto closed = file.close(); !closed) {
    return std::unexpected("Failed to write PCAP file: Failed to close file: " + closed.error());
  }
  if (auto replaced = file.replace_target(); !replaced) {
    return std::unexpected("Failed to write PCAP file: Failed to create file: " + replaced.error());
  }
  VANTREL_LOG_INFO(commands_log(), "Exported sessions to PCAP: {}", path.native());
  return ExportOutcome{writer.session_count(), read};
}

std::string_view file_kind(core::ExportFormat format) {
  switch (format) {
    case core::ExportFormat::Json: return "JSON";
    case core::ExportFormat::Har: return "HAR";
    case core::ExportFormat::Pcap: return "PCAP";
  }
  return "export";
}

}  // namespace

std::optional<std::string> refused_export_path(std::string_view path) {
  if (path.empty()) return std::string("the path is empty");
  if (path.find('\0') != std::string_view::npos) return std::string("the path holds a NUL character");
  const fs::path p{std::string(path)};
  for (const auto& part : p) {
    if (part == "..") return std::string("the path goes up a folder with \"..\"");
  }
  if (!p.has_filename()) return std::string("the path names a folder, not a file");
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::string("the path is a symbolic link");
  return std::nullopt;
}

std::expected<ExportOutcome, std::string> export_logs_impl(const core::SessionStorage& storage,
                                                           std::string_view path, core::ExportFormat format) {
  VANTREL_LOG_INFO(commands_log(), "export_logs command invoked: path={}, format={}", path,
                   core::export_format_name(format));
  if (auto refused = refused_export_path(path)) {
    const std::string_view extra = format == core::ExportFormat::Pcap ? "Failed to create file: " : "";
    return std::unexpected(fmt::format("Failed to write {} file: {}{}", file_kind(format), extra, *refused));
  }
  const fs::path target{std::string(path)};
  switch (format) {
    case core::ExportFormat::Json: return export_json(storage, target);
    case core::ExportFormat::Har: return export_har(storage, target);
    case core::ExportFormat::Pcap: return export_pcap(storage, target);
  }
  return std::unexpected(std::string("Unknown export format"));
}

}  // namespace vantrel::storage
