#include "platform/dirs.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/io_error.hpp"

namespace vantrel::platform {
namespace {

std::optional<std::filesystem::path> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

class LinuxFolders final : public Folders {
 public:
  std::optional<std::filesystem::path> home_dir() const override {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
      return std::filesystem::path(home);
    }
    return home_from_passwd();
  }

  std::optional<std::filesystem::path> executable_path() const override {
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 4; ++attempt) {
      const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < buffer.size()) {
        return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
      }
      buffer.resize(buffer.size() * 4);  // possibly truncated
    }
    return std::nullopt;
  }

  std::optional<std::filesystem::path> local_cache_dir() const override {
    // The XDG rules ignore a relative value.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
      return std::filesystem::path(xdg);
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".cache";
  }
};

bool is_dir(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const Folders& system_folders() {
  static const LinuxFolders folders;
  return folders;
}

utils::Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Walk up to the deepest existing ancestor, then create downwards.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // trailing separators
  while (!p.empty()) {
    if (::mkdir(p.c_str(), 0700) == 0) break;
    const int err = errno;
    if (err == EEXIST) {
      if (!is_dir(p)) return utils::fail(utils::errno_error(EEXIST));
      break;
    }
    if (err != ENOENT) return utils::fail(utils::errno_error(err));
    missing.push_back(p);
    const auto parent = p.parent_path();
    if (parent == p) return utils::fail(utils::errno_error(ENOENT));
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      const int err = errno;
      // Another process may have made it meanwhile.
      if (err == EEXIST && is_dir(*it)) continue;
      return utils::fail(utils::errno_error(err));
    }
  }
  return {};
}

}  // namespace vantrel::platform
