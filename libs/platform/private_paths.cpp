#include "platform/private_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/protected_password.hpp"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto [end, _] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return end == f.end();
}

// Opened without following a link, so what is changed is what was looked at.
bool tighten(const fs::path& path, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  struct stat st{};
  bool changed = false;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    changed = ::fchmod(fd, folder ? 0700 : 0600) == 0;
  }
  ::close(fd);
  return changed;
}

}  // namespace

PrivatePaths private_data_paths(const AppPaths& paths, const fs::path& logs_dir, std::string_view log_file_name,
                                const Folders& folders) {
  PrivatePaths out;
  const auto home = folders.home_dir();
  const auto add_folder = [&](const fs::path& folder) {
    if (folder.empty() || (home && folder.lexically_normal() == home->lexically_normal())) return;
    if (std::ranges::find(out.folders, folder) == out.folders.end()) out.folders.push_back(folder);
  };
  add_folder(paths.data_dir);
  for (const fs::path& sub : {paths.database_path.parent_path(), paths.body_cache_dir, logs_dir}) {
    if (inside(sub, paths.data_dir)) add_folder(sub);
  }
  if (home) {
    add_folder(*home / ".vantrel");
    add_folder(*home / ".vantrel" / "certs");
  }

  out.files.push_back(paths.data_store_path);
  if (auto key = default_password_key_path(folders)) out.files.push_back(*key);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    out.files.push_back(paths.database_path.string() + suffix);
  }
  if (!log_file_name.empty()) out.file_groups.push_back({logs_dir, std::string(log_file_name)});
  return out;
}

std::vector<fs::path> make_private(const PrivatePaths& paths) {
  std::vector<fs::path> changed;
  for (const auto& folder : paths.folders) {
    if (tighten(folder, true)) changed.push_back(folder);
  }
  for (const auto& file : paths.files) {
    if (tighten(file, false)) changed.push_back(file);
  }
  for (const auto& group : paths.file_groups) {
    std::error_code ec;
    for (fs::directory_iterator it(group.folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with(group.prefix)) continue;
      if (tighten(it->path(), false)) changed.push_back(it->path());
    }
  }
  return changed;
}

}  // namespace vantrel::platform
