// What keeps the interface's address across restarts, beside interface.json:
// "interface.port", the port the server had last time, and "interface.token",
// its token (0600). A page left open reaches the same origin with the same
// token after a restart, so it reconnects by itself and keeps its storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace vantrel::app::shell {

// The port tried when none was remembered.
inline constexpr std::uint16_t kDefaultInterfacePort = 17800;

// The files beside `interface_file` (~/.vantrel/interface.json).
std::filesystem::path interface_port_path(const std::filesystem::path& interface_file);
std::filesystem::path interface_token_path(const std::filesystem::path& interface_file);

// The port remembered in `path`; the default when the file is missing or holds
// no port.
std::uint16_t remembered_interface_port(const std::filesystem::path& path);
utils::Result<void> remember_interface_port(const std::filesystem::path& path, std::uint16_t port);

// The token kept in `path`, or a new one written there (0600) when the file is
// missing or does not hold one.
utils::Result<std::string> kept_interface_token(const std::filesystem::path& path);

// Writes a new token over the kept one: pages that hold the old one are
// refused from the next start on.
utils::Result<std::string> renew_interface_token(const std::filesystem::path& path);

}  // namespace vantrel::app::shell
