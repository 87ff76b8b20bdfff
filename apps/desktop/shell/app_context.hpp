// The application as the desktop logic sees it: the shell, the registry that
// holds the shared `ProxyState` once the core is assembled, and the runtime
// the tray's clicks and the background tasks run on. Handed around as a
// shared handle; the shell's own callbacks hold it weakly, so the shell does
// not keep itself alive through them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/command_call.hpp"
#include "shell/shell.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app::shell {

// The programs the tray's quick-start entries launch.
enum class QuickLaunch : std::uint8_t { terminal_proxy, chrome_new };

struct AppContext {
  std::shared_ptr<Shell> shell;
  // `ProxyState` is there once the core initialisation has succeeded.
  std::shared_ptr<api::ManagedState> managed;
  // Outlives every context made over it.
  utils::Runtime* runtime = nullptr;
  // The machine's LAN address; an error when the interfaces cannot be read.
  // Empty: the system's (the `get_lan_ip` command's).
  std::function<std::expected<std::string, std::string>()> lan_ip;
  // Launches a quick-start program. Empty: the entry asks the interface to
  // do it ("app-action"), which launches it through its commands.
  std::function<void(QuickLaunch)> launch;

  std::shared_ptr<const ProxyState> proxy_state() const { return managed ? managed->state() : nullptr; }
};

using AppRef = std::shared_ptr<const AppContext>;

}  // namespace vantrel::app::shell
