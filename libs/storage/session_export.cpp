#include "storage/session_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "storage/har.hpp"
#include "storage/pcap.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"

namespace vantrel::storage {
namespace {

const auto& commands_log() {
  static const auto log = utils::log::logger("vantrel_lib::api::commands");
  return log;
}

// Creates or replaces `path` with `text` in one write (repeated only where the
// system wrote part of it); the system's error text on failure.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  // Captured traffic: a new file is private to the user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(utils::errno_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(utils::errno_text(err));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Linux releases the descriptor even when close is interrupted.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(utils::errno_text(errno));
  return {};
}

// Said once per export that held only the newest page of a longer history.
void warn_if_limited(const core::SessionListResponse& listing) {
  if (listing.total > listing.sessions.size()) {
    VANTREL_LOG_WARN(commands_log(), "Export limited to the newest {} of {} sessions", listing.sessions.size(),
                     listing.total);
  }
}

std::expected<ExportOutcome, std::string> export_json(const core::SessionStorage& storage,
                                                      const std::filesystem::path& path) {
  auto listing = storage.list_sessions(std::nullopt);
  if (!listing) return std::unexpected(fmt::format("Failed to list sessions: {}", listing.error().to_string()));
  const std::string text = core::serialize_summaries_pretty(listing->sessions);
  if (auto written = write_whole_file(path, text); !written) {
    return std::unexpected(fmt::format("Failed to write JSON file: {}", written.error()));
  }
  VANTREL_LOG_INFO(commands_log(), "Exported {} sessions to JSON: {}", listing->sessions.size(), path.native());
  warn_if_limited(*listing);
  return ExportOutcome{listing->sessions.size(), listing->total};
}

std::expected<ExportOutcome, std::string> export_har(const core::SessionStorage& storage,
                                                     const std::filesystem::path& path) {
  auto listing = storage.list_sessions(std::nullopt);
  if (!listing) return std::unexpected(fmt::format("Failed to create HAR: {}", listing.error().to_string()));
  auto document = export_sessions_to_har(storage, listing->sessions);
  if (!document) return std::unexpected(fmt::format("Failed to create HAR: {}", document.error().to_string()));
  const std::string text = har_to_pretty_json(*document);
  if (auto written = write_whole_file(path, text); !written) {
    return std::unexpected(fmt::format("Failed to write HAR file: {}", written.error()));
  }
  const std::size_t entries = document->log.entries.size();
  VANTREL_LOG_INFO(commands_log(), "Exported {} sessions to HAR: {}", entries, path.native());
  warn_if_limited(*listing);
  return ExportOutcome{entries, listing->total};
}

std::expected<ExportOutcome, std::string> export_pcap(const core::SessionStorage& storage,
                                                      const std::filesystem::path& path) {
  auto listing = storage.list_sessions(std::nullopt);
  if (!listing) {
    return std::unexpected(
        fmt::format("Failed to create PCAP: Failed to list sessions: {}", listing.error().to_string()));
  }
  const PcapWriter writer = export_sessions_to_pcap(storage, listing->sessions);
  if (auto written = write_pcap_file(writer.frames(), path); !written) {
    return std::unexpected(fmt::format("Failed to write PCAP file: {}", written.error()));
  }
  VANTREL_LOG_INFO(commands_log(), "Exported sessions to PCAP: {}", path.native());
  warn_if_limited(*listing);
  return ExportOutcome{writer.session_count(), listing->total};
}

}  // namespace

std::expected<ExportOutcome, std::string> export_logs_impl(const core::SessionStorage& storage,
                                                           std::string_view path, core::ExportFormat format) {
  VANTREL_LOG_INFO(commands_log(), "export_logs command invoked: path={}, format={}", path,
                   core::export_format_name(format));
  const std::filesystem::path target{std::string(path)};
  switch (format) {
    case core::ExportFormat::Json: return export_json(storage, target);
    case core::ExportFormat::Har: return export_har(storage, target);
    case core::ExportFormat::Pcap: return export_pcap(storage, target);
  }
  return std::unexpected(std::string("Unknown export format"));
}

}  // namespace vantrel::storage
