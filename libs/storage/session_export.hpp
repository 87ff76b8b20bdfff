// The session export: every stored session, oldest first, written to a file
// chosen by the user as a JSON list of summaries, a HAR document or a PCAP
// capture. The sessions are read in one walk and the document is streamed
// out as it is built, so an export of any size holds one session at a time.
// The text goes to a private file beside the target, which replaces the
// target only once it is complete: a failure leaves no file and leaves an
// existing one untouched. The command that registers it holds the proxy
// state's lock around the call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/session.hpp"
#include "core/session_storage.hpp"

namespace vantrel::storage {

struct ExportOutcome {
  // Sessions written to the file.
  std::uint64_t exported = 0;
  // Sessions read from the store; more than were written means some could
  // not be (a URL the PCAP export cannot parse).
  std::uint64_t stored = 0;
  friend bool operator==(const ExportOutcome&, const ExportOutcome&) = default;
};

// Why `path` is refused as an export target, or nothing: an empty path, a NUL
// in it, a ".." component, or a final component that is a symbolic link.
std::optional<std::string> refused_export_path(std::string_view path);

// Exports to `path` (created or replaced) in `format`. On failure, the message
// the user sees.
std::expected<ExportOutcome, std::string> export_logs_impl(const core::SessionStorage& storage,
                                                           std::string_view path, core::ExportFormat format);

}  // namespace vantrel::storage
