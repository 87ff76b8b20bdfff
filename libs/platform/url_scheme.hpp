// The program's URL scheme, registered for the current user the XDG way: a
// desktop entry "<scheme>-handler.desktop" in the user's applications folder
// ($XDG_DATA_HOME/applications, else ~/.local/share/applications) whose Exec
// line starts this executable with the link as its one argument, and the
// default handler for "x-scheme-handler/<scheme>" set to it in the user's
// mimeapps.list ($XDG_CONFIG_HOME, else ~/.config). Written again at every
// start, so links always open the executable that ran last; the rest of
// mimeapps.list is kept as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel::platform {

struct UrlSchemeFolders {
  std::filesystem::path applications;  // where the desktop entry goes
  std::filesystem::path config;        // where mimeapps.list lives
};

// The user's folders from the environment; an error without a home folder.
utils::Result<UrlSchemeFolders> url_scheme_folders();

// "<scheme>-handler.desktop"
std::string url_scheme_entry_name(std::string_view scheme);

// The desktop entry's text. The executable's path is quoted as the Desktop
// Entry format wants it; a path with a control character cannot be written
// (an error).
utils::Result<std::string> url_scheme_entry(std::string_view scheme, std::string_view product_name,
                                            const std::filesystem::path& executable);

// `mimeapps` with "x-scheme-handler/<scheme>=<entry>" set in its
// [Default Applications] group (added when missing) and every other line kept.
std::string with_scheme_handler(std::string_view mimeapps, std::string_view scheme, std::string_view entry);

// Writes both files (each replaced whole, never left half written).
utils::Result<void> register_url_scheme(const UrlSchemeFolders& folders, std::string_view scheme,
                                        std::string_view product_name, const std::filesystem::path& executable);

}  // namespace vantrel::platform
