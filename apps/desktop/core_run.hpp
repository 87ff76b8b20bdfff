// The core's run, shared by the headless and the window fronts: the runtime,
// the watch on SIGINT and SIGTERM, the assembly of the core with the start of
// the proxy when the stored settings say so, the interface server, and the
// clean-up that runs once before the process ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "api/command_call.hpp"
#include "core/recorder/hooks_persistence.hpp"
#include "platform/app_config.hpp"
#include "proxy_state.hpp"
#include "shell/app_context.hpp"
#include "shell/interface_server.hpp"
#include "utils/stream.hpp"

namespace vantrel::app {

class MainWake;

// Assembles the core, installs the process-wide settings store and breakpoint
// manager, logs the summary and starts the proxy when `enabled` is set. None
// when the assembly failed (logged). The first sender goes to the session
// hooks, the second into the state; the state keeps the system proxy sender.
// With an application, the state is registered in its registry before the
// proxy starts; the system-proxy monitor starts in any case, the tray's
// refreshes when there is a shell (one more after the automatic start).
utils::Awaitable<std::optional<ProxyState>> init_core_services(core::SessionEventSender for_hooks,
                                                               core::SessionEventSender for_state,
                                                               core::SystemProxySender system_proxy,
                                                               shell::AppRef app = nullptr);

// Runs at most once per process; later calls only log that they skip. Stops
// this process's own listener (which releases the lock file); a listener of
// another instance that this one merely attached to is left running.
utils::Awaitable<void> cleanup_before_exit(std::optional<ProxyState> state);

// The run both fronts share: the runtime the core and the interface server
// live on, the watch on SIGINT and SIGTERM, the set-up of the core and the
// clean-up before the process ends. A front calls begin_setup(), does its own
// part of the set-up, then setup_core(), runs until it is asked to end, and
// calls finish().
class CoreRun {
 public:
  // The application handle the commands get, made once the core's assembly
  // has ended (none when it failed).
  using AppFactory = std::function<std::shared_ptr<api::AppHandle>(const std::optional<ProxyState>&)>;

  explicit CoreRun(const platform::AppConfig& config);
  ~CoreRun();
  CoreRun(const CoreRun&) = delete;
  CoreRun& operator=(const CoreRun&) = delete;

  utils::Runtime& runtime();
  // Called on a runtime thread with the first SIGINT or SIGTERM (later ones
  // are only logged), for a front whose main thread runs an event loop.
  void on_signal(std::function<void()> hook);

  // "Setup: begin" and the check page files.
  void begin_setup();
  // From "Starting Vantrel application setup" to "Setup: end": assembles the
  // core on the runtime while the calling thread waits (a signal in the
  // meantime ends the process at once), starts the interface server and
  // starts the proxy when the stored settings say so. False, with nothing
  // started, when the core failed and `serve_without_core` is off.
  // `plugins` answers the plug-in calls of a front with windows; with `app`
  // (a front with a shell) the tray follows the state from then on.
  bool setup_core(const AppFactory& make_app, bool serve_without_core, shell::PluginHandler plugins = {},
                  const shell::AppRef& app = nullptr);
  // The registry the commands find the state in once the core is assembled.
  const std::shared_ptr<api::ManagedState>& managed() const;
  // The assembled core; none when the assembly failed.
  const std::optional<ProxyState>& state() const;
  // None before setup_core() and when the server could not start.
  shell::InterfaceServer* interface_server() const;

  // Blocks until the first signal or exit request.
  void wait_signal();
  // What wait_signal() waits on, for an application that asks for the exit
  // itself (the headless one, which has no window to close).
  const std::shared_ptr<MainWake>& wake() const;
  // Stops the interface server and runs the exit clean-up (once per
  // process), waiting also for one that a command started.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::app
