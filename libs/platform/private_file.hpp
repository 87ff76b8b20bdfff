// Whole-file replacement for files that hold secrets (the settings document
// with its protected passwords): the new content goes to a 0600 temporary file
// beside the target, is flushed to disk and then renamed over the target, so a
// reader sees either the old file or the new one, never a torn or widely
// readable one. Missing folders are created 0700.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel::platform {

// Replaces `path` with `content`, mode 0600. On failure the target is as it was
// and no temporary file is left behind. `written`, when given, receives the
// status of the file written, taken before the rename: a stat of `path` after
// it may already see another writer's file.
utils::Result<void> write_private_file(const std::filesystem::path& path, std::string_view content,
                                       struct stat* written = nullptr);

}  // namespace vantrel::platform
