// The session export: the newest stored sessions (the first page of the
// listing, no filter) written to a file chosen by the user as a JSON list of
// summaries, a HAR document or a PCAP capture. The whole document is built in
// memory before the file is created; JSON and HAR text go out in one write.
// The command that registers it holds the proxy state's lock around the call.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/session.hpp"
#include "core/session_storage.hpp"

namespace vantrel::storage {

struct ExportOutcome {
  // Sessions written to the file.
  std::uint64_t exported = 0;
  // Sessions stored when the listing ran; more than were listed means the
  // export held only the newest page.
  std::uint64_t stored = 0;
  friend bool operator==(const ExportOutcome&, const ExportOutcome&) = default;
};

// Exports to `path` (created or replaced, used unchanged) in `format`. On
// failure, the message the user sees; a failure before writing leaves any file
// at `path` untouched.
std::expected<ExportOutcome, std::string> export_logs_impl(const core::SessionStorage& storage,
                                                           std::string_view path, core::ExportFormat format);

}  // namespace vantrel::storage
