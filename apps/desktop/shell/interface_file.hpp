// ~/.vantrel/interface.json: where tools and tests find the running
// interface server (its URL, port and the run's token). Written 0600 when the
// server is up, removed at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/dirs.hpp"
#include "utils/error.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::shell {

struct InterfaceInfo {
  std::string url;
  std::uint16_t port = 0;
  std::string token;
  friend bool operator==(const InterfaceInfo&, const InterfaceInfo&) = default;
};
constexpr auto describe(utils::json::Tag<InterfaceInfo>) {
  return utils::json::record<InterfaceInfo>("InterfaceInfo", utils::json::required("url", &InterfaceInfo::url),
                                            utils::json::required("port", &InterfaceInfo::port),
                                            utils::json::required("token", &InterfaceInfo::token));
}

// ~/.vantrel/interface.json; ConfigLoadFailed without a home folder.
utils::Result<std::filesystem::path> interface_file_path(const platform::Folders& folders = platform::system_folders());

// Replaces the file with `info` (mode 0600, its folder made 0700 when missing).
utils::Result<void> write_interface_file(const std::filesystem::path& path, const InterfaceInfo& info);

// Removes the file when it still names the server of `token`: another
// instance started later in the same home may have replaced it with its own.
void remove_interface_file(const std::filesystem::path& path, std::string_view token);

}  // namespace vantrel::app::shell
