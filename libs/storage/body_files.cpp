#include "storage/body_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

std::vector<std::string> remove_body_files(const fs::path& dir, std::span<const BodyRefs> rows,
                                           std::chrono::steady_clock::time_point deadline) {
  return BodyFileRemoval(dir, std::vector<BodyRefs>(rows.begin(), rows.end()), deadline).wait();
}

BodyFileRemoval::BodyFileRemoval(const fs::path& dir, std::vector<BodyRefs> rows,
                                 std::chrono::steady_clock::time_point deadline)
    : rows_(std::move(rows)) {
  if (rows_.empty()) return;
  const auto base = resolved_cache_dir(dir);
  if (!base) return;
  // An unlink mostly waits for the file system: many (the exit's deletion of
  // a capture) go on a few threads at once, which takes a fraction of the time.
  constexpr std::size_t kPerThread = 1024;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t threads = std::max<std::size_t>(1, std::min(kMaxThreads, rows_.size() / kPerThread));
  const std::size_t share = (rows_.size() + threads - 1) / threads;
  const std::span<const BodyRefs> all(rows_);
  for (std::size_t start = 0; start < all.size(); start += share) {
    parts_.push_back(Part{all.subspan(start, std::min(share, all.size() - start)), 0});
  }
  auto folder = std::make_shared<const utils::UniqueFd>(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  workers_.reserve(parts_.size());
  for (Part& part : parts_) {
    workers_.emplace_back([this, &part, folder, own = dir.lexically_normal(), dir, deadline] {
      const auto remove = [&](const std::string& stored) {
        // A bare name (as saving writes it), or a name in the cache folder as
        // the repository names it (as the capture writes it), lies in the
        // cache itself.
        const fs::path path(stored);
        const fs::path name = path.filename();
        const bool plain = !name.empty() && name != "." && name != "..";
        if (*folder && plain &&
            (!path.has_parent_path() || (path.is_absolute() && path.parent_path().lexically_normal() == own))) {
          (void)::unlinkat(folder->get(), name.c_str(), 0);
        } else {
          remove_cached_file(dir, stored);
        }
      };
      // In order until the deadline; how far it got.
      for (; part.done < part.rows.size(); ++part.done) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        const BodyRefs& refs = part.rows[part.done];
        if (refs.request) remove(*refs.request);
        if (refs.response) remove(*refs.response);
      }
      finished_.fetch_add(1, std::memory_order_release);
    });
  }
}

BodyFileRemoval::~BodyFileRemoval() { (void)wait(); }

bool BodyFileRemoval::finished() const { return finished_.load(std::memory_order_acquire) == parts_.size(); }

std::vector<std::string> BodyFileRemoval::wait() {
  workers_.clear();
  std::vector<std::string> left;
  for (const Part& part : parts_) {
    for (const BodyRefs& refs : part.rows.subspan(part.done)) {
      if (refs.request) left.push_back(*refs.request);
      if (refs.response) left.push_back(*refs.response);
    }
  }
  parts_.clear();
  return left;
}

namespace {

// Beside the body files, which all end in ".body": the stored paths of files
// whose rows are gone but that were not removed yet, one a line.
constexpr std::string_view kUnremovedList = "unremoved-bodies.list";

}  // namespace

void note_unremoved_body_files(const fs::path& dir, std::span<const std::string> stored) {
  std::string text;
  for (const std::string& path : stored) {
    if (path.find('\n') != std::string::npos || path.find('\0') != std::string::npos) continue;
    text += path;
    text += '\n';
  }
  if (text.empty()) return;
  const utils::UniqueFd fd(
      ::open((dir / kUnremovedList).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> unremoved_body_files(const fs::path& dir) {
  std::vector<std::string> stored;
  const utils::UniqueFd fd(::open((dir / kUnremovedList).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return stored;
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // Only whole lines naming body files: a line cut short by a crash could
  // name some other file.
  std::string_view rest = text;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.ends_with(".body")) stored.emplace_back(line);
  }
  return stored;
}

void forget_unremoved_body_files(const fs::path& dir) { (void)::unlink((dir / kUnremovedList).c_str()); }

bool holds_no_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename() != kUnremovedList) return false;
  }
  return !ec;
}

}  // namespace vantrel::storage::detail
