// The program lives in the tray: closing the main window hides it, and an
// exit waits until the user has confirmed it, because the proxy may still own
// the desktop's proxy setting. These are the shell's window and run-event
// callbacks that hold those rules, and the one way the exit clean-up starts.
//
// The exit, from a request to the end of the process:
//   1. something asks the shell to exit (the interface, the desktop session);
//   2. on_run_event holds it back and emits "app-exit-requested" (null); the
//      interface asks the user (the tray's quit entry emits the event itself);
//   3. the user confirms: `confirm_exit` marks the exit confirmed, runs the
//      clean-up and asks the shell to exit with 0;
//   4. the new request finds the exit confirmed and goes ahead; the clean-up,
//      already done, is not run again, neither then nor on the exit event.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/command_call.hpp"
#include "shell/app_context.hpp"
#include "shell/shell.hpp"

namespace vantrel::app::shell {

inline constexpr std::string_view kExitRequestedEvent = "app-exit-requested";

// Shows the main window when it is hidden (or its visibility cannot be
// told), un-minimises it and gives it the focus; each step is tried whatever
// the others did, and failures are ignored. Nothing without a main window.
void show_main_window(Shell& shell);

// A close of the main window hides it instead; any other window closes.
void on_window_event(Shell& shell, std::string_view label, WindowEvent& event);

// Ready: the main window is shown. Exit requested: held back with
// "app-exit-requested" until the exit is confirmed, then the clean-up runs.
// Exit: the clean-up runs (it returns at once when it has run already).
void on_run_event(const AppRef& app, RunEvent& event);

// Starts the exit clean-up: on a thread outside the runtime (the shell's
// main thread) it blocks until the clean-up has ended; on one of the
// runtime's threads it starts it as a task of its own and returns at once.
void run_exit_cleanup_blocking(const AppRef& app);

// What the commands ask of a desktop with a shell: the exit clean-up, the
// exit of the event loop and the rebuild of the tray menu.
class ShellAppHandle final : public api::AppHandle {
 public:
  explicit ShellAppHandle(const AppRef& app) : app_(app) {}

  boost::asio::awaitable<void> run_exit_cleanup() override;
  void request_exit(int code) override;
  boost::asio::awaitable<std::expected<void, std::string>> refresh_tray_menu() override;

 private:
  // Weak: the registry that holds this handle belongs to the context.
  std::weak_ptr<const AppContext> app_;
};

}  // namespace vantrel::app::shell
