// A program's icon as a PNG file in the per-user icon cache, so the interface
// can show it beside the program's connections. The icon comes from the XDG
// desktop entry that launches the executable and the icon theme it names; a
// program without one (or with an SVG-only icon) has none.
//
// Synchronous file work: callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dirs.hpp"

namespace vantrel::platform {

// Where desktop entries and icons are looked for, in order of preference.
struct IconSearchPaths {
  // Each holds applications/*.desktop and icons/hicolor/<size>/apps/*.png.
  std::vector<std::filesystem::path> data_dirs;
  // Last resort for theme names: <dir>/<name>.png.
  std::vector<std::filesystem::path> pixmap_dirs;
  // Folders a bare Exec name is resolved through.
  std::vector<std::filesystem::path> path_dirs;

  // $XDG_DATA_HOME (else <home>/.local/share), then $XDG_DATA_DIRS (else
  // /usr/local/share:/usr/share); /usr/share/pixmaps; $PATH.
  static IconSearchPaths from_environment(const Folders& folders);
};

// "<local cache>/vantrel/icons", which may not exist yet.
std::optional<std::filesystem::path> icon_cache_folder(const Folders& folders);

// "<local cache>/vantrel/icons/<md5 of the path, lowercase hex>.png".
std::optional<std::filesystem::path> icon_cache_file(const std::filesystem::path& executable, const Folders& folders);

// The cached icon's path for `executable`. An existing cache file is reused as
// it is; otherwise the icon is found and copied in (written to a 0600 temporary
// file and renamed, so a half-written PNG is never served). None when there is
// no cache folder, no icon, or the copy fails; nothing is written then, so the
// next call tries again.
std::optional<std::filesystem::path> icon_for_executable(const std::filesystem::path& executable,
                                                         const Folders& folders);
std::optional<std::filesystem::path> icon_for_executable(const std::filesystem::path& executable,
                                                         const Folders& folders, const IconSearchPaths& search);

// The PNG file the desktop entries give for `executable`, before caching.
std::optional<std::filesystem::path> find_icon_source(const std::filesystem::path& executable,
                                                      const IconSearchPaths& search);

// Lowercase hex MD5 of the bytes.
std::string md5_hex(std::string_view bytes);

}  // namespace vantrel::platform
