// Saving one captured body as a file in a folder the user picked: a body kept
// in memory is written under "{session id}_{request|response}.body", a body
// kept in the body cache is copied under its own file name. The file only
// ever lands directly inside the chosen folder: the name is one plain path
// component, a link already standing under that name is replaced rather than
// followed, and the file appears whole (written beside it, then renamed) or
// not at all. Blocks on the file system: run it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/recorder/hook_records.hpp"
#include "core/session.hpp"

namespace vantrel::app::api::body_export {

// "{session_id}_request.body" or "{session_id}_response.body".
std::string body_file_name(std::string_view session_id, core::BodyType type);

// Creates `target_dir` with its missing parents, then writes `body` into it.
// `cached_source` is the body file resolved inside the body cache (see
// SessionStorage::body_file_in_cache); none when the stored path leads
// elsewhere. The path written, as text, or the error text:
//   "Failed to create target directory: {system error}"
//   "No body data available for export"
//   "Body file not found: {stored path}"
//   "Failed to write body file: {system error}"
//   "Failed to copy body file: {system error}"
std::expected<std::string, std::string> export_body(std::string_view session_id, core::BodyType type,
                                                    const core::BodyStorage& body,
                                                    const std::optional<std::filesystem::path>& cached_source,
                                                    std::string_view target_dir);

}  // namespace vantrel::app::api::body_export
