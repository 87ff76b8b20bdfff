// The body files of stored sessions: which files a row names, and reading and
// removing them only inside the body cache directory. Stored paths come from
// rows that anyone with the database file could have written, so nothing
// outside the body cache is ever read or removed through them: paths are
// compared after resolving "..", links and the like.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::storage::detail {

// The body columns of one row that name files.
struct BodyRefs {
  std::optional<std::string> request;
  std::optional<std::string> response;
  // The row was there to read them from.
  bool found = false;
};

// A side refers to a file exactly when its type is "file" and its path is set.
std::optional<std::string> file_ref(const std::string& type, std::optional<std::string> path);

// The file to read: the joined path fully resolved, when that lies inside the cache.
std::optional<std::filesystem::path> readable_in_cache(const std::filesystem::path& dir,
                                                       const std::filesystem::path& joined);

// Unlinks the file a stored path names, when it lies in the cache (a link
// goes, not what it points at); failures are ignored.
void remove_cached_file(const std::filesystem::path& dir, std::string_view stored);
void remove_body_files(const std::filesystem::path& dir, const BodyRefs& refs);
// The same for many rows at once: the cache is resolved once, and the plain
// file names that saving writes are unlinked in it directly. What has not been
// tried by `deadline` stays; its stored paths are returned.
std::vector<std::string> remove_body_files(
    const std::filesystem::path& dir, std::span<const BodyRefs> rows,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The same removal on threads of its own, from its making until `deadline`,
// while its maker goes on with other work (the deletion of the rows that name
// the files). wait() joins them and returns the stored paths not tried; the
// destructor waits too.
class BodyFileRemoval {
 public:
  BodyFileRemoval(const std::filesystem::path& dir, std::vector<BodyRefs> rows,
                  std::chrono::steady_clock::time_point deadline);
  ~BodyFileRemoval();
  BodyFileRemoval(const BodyFileRemoval&) = delete;
  BodyFileRemoval& operator=(const BodyFileRemoval&) = delete;
  std::vector<std::string> wait();
  // Every file was tried: wait() would return at once, with nothing.
  bool finished() const;

 private:
  struct Part {
    std::span<const BodyRefs> rows;
    // Rows tried so far, written by the part's own thread only.
    std::size_t done = 0;
  };
  std::vector<BodyRefs> rows_;
  std::vector<Part> parts_;
  std::vector<std::jthread> workers_;
  // Workers that tried all of their part.
  std::atomic<std::size_t> finished_{0};
};

// The files of deleted rows that a removal left for later (its deadline came
// first): listed beside the body files, removed by the next sweep of the cache
// unless a row names them again.
void note_unremoved_body_files(const std::filesystem::path& dir, std::span<const std::string> stored);
std::vector<std::string> unremoved_body_files(const std::filesystem::path& dir);
void forget_unremoved_body_files(const std::filesystem::path& dir);

// The cache holds nothing a stored path could name (no entry but that list,
// or no folder at all): no removal there would find a file.
bool holds_no_files(const std::filesystem::path& dir);

}  // namespace vantrel::storage::detail
