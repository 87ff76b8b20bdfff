// The program's folders and files that hold captured traffic or secrets, and
// their repair at start: one found open to others (left by an older version, a
// copy, a loose umask, a restore from backup) is made private again, as the
// program creates them (folders 0700, files 0600).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/app_config.hpp"
#include "platform/dirs.hpp"

namespace vantrel::platform {

struct PrivatePaths {
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> files;
  // Folders whose regular files named with this prefix are private too (the
  // log and its rotated copies).
  struct Prefixed {
    std::filesystem::path folder;
    std::string prefix;
  };
  std::vector<Prefixed> file_groups;
};

// The data folder and, when they lie inside it, its database, body cache and
// log folders; `.vantrel` under the home folder with its `certs`; the settings
// document, the password key, the database with its journal files and the log
// files. The home folder itself is never one of them.
PrivatePaths private_data_paths(const AppPaths& paths, const std::filesystem::path& logs_dir,
                                std::string_view log_file_name, const Folders& folders = system_folders());

// Makes each existing folder 0700 and each existing regular file 0600 whose
// mode lets its group or others in. Symbolic links, other kinds of file and
// what belongs to another user are left alone. Gives the paths it changed.
std::vector<std::filesystem::path> make_private(const PrivatePaths& paths);

}  // namespace vantrel::platform
