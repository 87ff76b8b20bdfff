#include "storage/body_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/unique_fd.hpp"

namespace vantrel::storage::detail {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> resolved_cache_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  if (!base.has_filename()) base = base.parent_path();
  return base;
}

// `path` lies in `base` or below it (both resolved).
bool within(const fs::path& base, const fs::path& path, bool allow_equal) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *b != *p) return false;
  }
  return allow_equal || (p != path.end() && !p->empty());
}

// The entry to unlink: the final component itself (a link goes, not what it
// points at), in a folder that resolves to the cache or below it.
std::optional<fs::path> removable_in_cache(const fs::path& dir, const fs::path& joined) {
  const fs::path normal = joined.lexically_normal();
  const fs::path name = normal.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto base = resolved_cache_dir(dir);
  if (!base) return std::nullopt;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(normal.parent_path(), ec);
  if (ec || !within(*base, folder, true)) return std::nullopt;
  return folder / name;
}

}  // namespace

// The file to read: the joined path fully resolved, when that lies inside the cache.
std::optional<fs::path> readable_in_cache(const fs::path& dir, const fs::path& joined) {
  const auto base = resolved_cache_dir(dir);
  if (!base) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::weakly_canonical(joined, ec);
  if (ec || !within(*base, target, false)) return std::nullopt;
  return target;
}

void remove_cached_file(const fs::path& dir, std::string_view stored) {
  if (auto target = removable_in_cache(dir, dir / stored)) (void)::unlink(target->c_str());
}

// A side refers to a file exactly when its type is "file" and its path is set.
std::optional<std::string> file_ref(const std::string& type, std::optional<std::string> path) {
  if (type != "file") return std::nullopt;
  return path;
}

void remove_body_files(const fs::path& dir, const BodyRefs& refs) {
  if (refs.request) remove_cached_file(dir, *refs.request);
  if (refs.response) remove_cached_file(dir, *refs.response);
}

void remove_body_files(const fs::path& dir, std::span<const BodyRefs> rows) {
  const auto base = resolved_cache_dir(dir);
  if (!base) return;
  const utils::UniqueFd folder(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const fs::path own = dir.lexically_normal();
  const auto remove = [&](const std::string& stored) {
    // A bare name (as saving writes it), or a name in the cache folder as the
    // repository names it (as the capture writes it), lies in the cache itself.
    const fs::path path(stored);
    const fs::path name = path.filename();
    const bool plain = !name.empty() && name != "." && name != "..";
    if (folder && plain &&
        (!path.has_parent_path() || (path.is_absolute() && path.parent_path().lexically_normal() == own))) {
      (void)::unlinkat(folder.get(), name.c_str(), 0);
    } else {
      remove_cached_file(dir, stored);
    }
  };
  const auto remove_all = [&](std::span<const BodyRefs> part) {
    for (const BodyRefs& refs : part) {
      if (refs.request) remove(*refs.request);
      if (refs.response) remove(*refs.response);
    }
  };
  // An unlink mostly waits for the file system: many (the exit's deletion of
  // a capture) go on a few threads at once, which takes a fraction of the time.
  constexpr std::size_t kPerThread = 1024;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t threads = std::min(kMaxThreads, rows.size() / kPerThread);
  if (threads < 2) {
    remove_all(rows);
    return;
  }
  const std::size_t share = (rows.size() + threads - 1) / threads;
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t start = share; start < rows.size(); start += share) {
    helpers.emplace_back(
        [&remove_all, part = rows.subspan(start, std::min(share, rows.size() - start))] { remove_all(part); });
  }
  remove_all(rows.first(std::min(share, rows.size())));
}

}  // namespace vantrel::storage::detail
