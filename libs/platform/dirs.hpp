// The folders the program asks the system for: the user's home folder (which
// holds `.vantrel`), the running executable's path and the local cache folder.
// `Folders` is the seam for tests and for other platforms; `system_folders()`
// is the Linux implementation.
#pragma once

#include <filesystem>
#include <optional>

#include "utils/error.hpp"

namespace vantrel::platform {

class Folders {
 public:
  virtual ~Folders() = default;
  // The user's profile folder; nullopt when the system does not know it.
  virtual std::optional<std::filesystem::path> home_dir() const = 0;
  // The full path of the running executable.
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  // Where per-user cache files live.
  virtual std::optional<std::filesystem::path> local_cache_dir() const = 0;
};

// home: $HOME, else the password database entry of the real user;
// executable: /proc/self/exe; local cache: $XDG_CACHE_HOME (when absolute),
// else ~/.cache.
const Folders& system_folders();

// Creates `dir` and every missing parent, each new one with mode 0700 (the data
// folders hold captured traffic and keys). An existing directory is no error;
// an existing non-directory is. The error is the first failing mkdir's.
utils::Result<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace vantrel::platform
