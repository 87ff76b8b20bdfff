// The plug-in calls of the pages that the window front answers itself: the
// dialogs (open, save, ask, confirm, message), reading the clipboard, the
// opener, the current deep link, the window state, the windows the
// interface opens and the window calls of its frameless windows (it draws
// its own title bar; shell/window_commands.hpp). The interface server has
// checked the command policy before a call gets here, and answers what the
// front does not know with the shell's own services.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "native/gtk_shell.hpp"
#include "shell/interface_server.hpp"

namespace vantrel::app::native {

class ShellPlugins {
 public:
  explicit ShellPlugins(GtkShell& shell) : shell_(shell) {}

  // For the interface server; the answers come from the main thread.
  shell::PluginHandler handler();

  // The link the program was last started or reached with.
  void set_current_link(std::string link);
  std::optional<std::string> current_link() const;

 private:
  // On the main thread.
  void call(std::string name, utils::json::Value args, std::string window, api::Responder answer);

  GtkShell& shell_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_link_;
};

}  // namespace vantrel::app::native
