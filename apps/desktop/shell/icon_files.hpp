// The icon files of the program's two caches (site icons of
// `get_domain_favicon`, program icons of the process lookup), served to the
// interface's pages at
//
//   GET /icon-file?key=<icon key>&path=<the file's absolute path, percent-encoded>
//
// An <img> cannot send the run's token, so the page puts a key derived from
// it into the address instead. The key opens nothing but these files: an icon
// address that leaks (copied, logged) gives no access to commands, and no
// file outside the two folders is ever read.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dirs.hpp"

namespace vantrel::app::shell {

inline constexpr std::string_view kIconFileRoute = "/icon-file";

// Lower-case hex of HMAC-SHA256 under the run's token of "vantrel icon
// files"; the page computes the same.
std::string icon_file_key(std::string_view token);

// The two cache folders: "<local cache>/vantrel/domain-favicons" and
// "<local cache>/vantrel/icons". Either may not exist yet.
std::vector<std::filesystem::path> icon_cache_folders(const platform::Folders& folders);

struct IconFile {
  std::string_view media_type;
  std::string body;
};

// The largest icon file served; the caches keep none larger.
inline constexpr std::uintmax_t kMaxIconFileBytes = 8u << 20;

// The file at `requested` when its real path (symbolic links, "." and ".."
// resolved) is a regular file inside one of `folders` (resolved the same way)
// with the extension of a raster image; none for anything else, with nothing
// said about why, so an answer tells nothing about files elsewhere.
// Blocking file work.
std::optional<IconFile> read_icon_file(std::span<const std::filesystem::path> folders, std::string_view requested);

// "image/png" and the like for the extensions served; none for the rest.
std::optional<std::string_view> icon_media_type(const std::filesystem::path& path);

}  // namespace vantrel::app::shell
