// ~/.vantrel/interface.json: where tools and tests find the running
// interface server (its URL, port and token). Written 0600 when the
// server is up, removed at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
  // The process that serves it, so that another start can tell a live file
  // from one a crash left behind.
  std::optional<std::uint32_t> pid;
  friend bool operator==(const InterfaceInfo&, const InterfaceInfo&) = default;
};
constexpr auto describe(utils::json::Tag<InterfaceInfo>) {
  return utils::json::record<InterfaceInfo>("InterfaceInfo", utils::json::required("url", &InterfaceInfo::url),
                                            utils::json::required("port", &InterfaceInfo::port),
                                            utils::json::required("token", &InterfaceInfo::token),
                                            utils::json::optional("pid", &InterfaceInfo::pid));
}

// ~/.vantrel/interface.json; ConfigLoadFailed without a home folder.
utils::Result<std::filesystem::path> interface_file_path(const platform::Folders& folders = platform::system_folders());

// The file's record, when it reads as one.
std::optional<InterfaceInfo> read_interface_file(const std::filesystem::path& path);

// The process id of another running copy of this program that the file
// names; none for a missing or unreadable file, this process, or a process
// that is gone or is some other program.
std::optional<std::uint32_t> live_instance_in(const std::filesystem::path& path);

// Another running copy of this program that has an interface file in
// `folder` ("interface.json" or a copy's own "interface-<pid>.json"), whether
// or not it runs the proxy's listener; none when every file names this
// process, a gone one or another program.
std::optional<std::uint32_t> live_instance_among(const std::filesystem::path& folder);

// The file of a copy that found `interface.json` taken by a live instance:
// "interface-<pid>.json" beside it.
std::filesystem::path own_interface_file_path(const std::filesystem::path& shared_path, std::uint32_t pid);

// Replaces the file with `info` (mode 0600, its folder made 0700 when missing).
utils::Result<void> write_interface_file(const std::filesystem::path& path, const InterfaceInfo& info);

// Removes the file when it still names the server of `token` in this
// process: another instance started later in the same home may have replaced
// it with its own.
void remove_interface_file(const std::filesystem::path& path, std::string_view token);

}  // namespace vantrel::app::shell
