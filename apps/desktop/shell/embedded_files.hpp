// The interface's files, held in the program: the built web interface
// (apps/desktop/dist, embedded brotli-compressed when the program is built)
// and the program's own files (the check result pages, the icon, and the
// entry page used while no built interface is embedded). A request of a page
// is answered from this table alone; nothing is read from disk.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/content_policy.hpp"
#include "utils/error.hpp"

namespace vantrel::app::shell {

struct EmbeddedFile {
  // The path under the interface's folder with a leading "/": "/index.html".
  std::string_view key;
  // As stored: a brotli stream, or the bytes themselves.
  std::string_view stored;
  bool compressed = true;
  // The expanded size; a stream that expands to anything else is damaged.
  std::size_t size = 0;
};

struct PageHashes {
  std::string_view page;
  std::vector<CspHashSource> sources;
};

class EmbeddedFileTable {
 public:
  // Keys are exact byte strings; where one repeats, its first file is kept.
  EmbeddedFileTable(std::vector<EmbeddedFile> files, std::vector<CspHashSource> global_hashes,
                    std::vector<PageHashes> page_hashes);

  const EmbeddedFile* find(std::string_view key) const noexcept;
  std::span<const EmbeddedFile> files() const noexcept { return files_; }
  // In the policy of every page.
  std::span<const CspHashSource> global_hashes() const noexcept { return global_hashes_; }
  // The page's own sources; none for a page without an entry.
  std::span<const CspHashSource> page_hashes(std::string_view page) const noexcept;
  // Whether a file of this table stored compressed expands whole to its size,
  // and the media type its content gives it under its own key: found out by
  // expanding it once, on the first call for the file.
  struct StreamCheck {
    bool intact = false;
    std::string_view media_type;
  };
  const StreamCheck& check_stream(const EmbeddedFile& file) const;

 private:
  struct StreamCheckOnce {
    std::once_flag once;
    StreamCheck check;
  };
  std::vector<EmbeddedFile> files_;            // sorted by key
  std::unique_ptr<StreamCheckOnce[]> checks_;  // one per file
  std::vector<CspHashSource> global_hashes_;
  std::vector<PageHashes> page_hashes_;  // sorted by page
};

// The program's table, built on first use and never changed.
const EmbeddedFileTable& embedded_files();

// A file's content expanded; nothing for a damaged stream.
std::optional<std::string> expand(const EmbeddedFile& file);

struct ServedFile {
  std::string path;  // the key that answered
  std::string body;
  std::string_view media_type;
  std::string policy;  // the "Content-Security-Policy" value of a page; empty for other files
};

// Answers a request path of the interface (the URL path, still percent-encoded,
// without its query): the path as it is, then with ".html", then with
// "/index.html", and at last the entry page "index.html", the first file that
// exists and expands winning. Pages (".html") get their policy. Fails with an
// Other error "asset not found: <path>" when not even the entry page answers,
// and with an Internal one when no nonce can be drawn.
utils::Result<ServedFile> resolve_interface_file(const EmbeddedFileTable& table, std::string_view request_path);

struct StoredFile {
  std::string path;         // the key that answers
  std::string_view stream;  // brotli
  std::string_view media_type;
};

// The answer to a request path for a client that takes a brotli stream: the
// stored stream of the file of that very path, for a file stored compressed
// that is not a page (a page's policy goes into its text) and that expands
// whole. Nothing otherwise: that path is answered by resolve_interface_file.
std::optional<StoredFile> stored_interface_file(const EmbeddedFileTable& table, std::string_view request_path);

// Whether the key is a file of the build's assets whose name ends in a hash of
// its content ("/assets/index-DJ-WxadQ.js"): that name never holds other bytes.
bool is_content_addressed(std::string_view key);

// The media type of `content` served for `path`: a recognised file signature
// first (except for ".svg"), then the path's extension.
std::string_view media_type_of(std::string_view path, std::string_view content);

namespace detail {

// The built interface as the build step embeds it (the generated source).
struct DistFile {
  std::string_view key;
  std::size_t offset = 0;  // into the blob
  std::size_t stored_size = 0;
  std::size_t size = 0;
};
struct DistPageHashes {
  std::string_view page;
  std::span<const std::string_view> scripts;
};
struct DistTable {
  const char* blob = nullptr;
  std::span<const DistFile> files;
  std::span<const std::string_view> script_hashes;  // one per ".js" file
  std::span<const DistPageHashes> page_hashes;
};
DistTable dist_table();

}  // namespace detail

}  // namespace vantrel::app::shell
