// The shell's plug-in calls that need no window, answered alike in both
// fronts by the interface server (after the named events and the front's own
// calls): the key-value store, the application's identity, the updater (no
// update service exists), process restart, and what a run without windows
// answers for the deep link and the window state.
//
//   plugin:app|version / name / identifier         -> "0.5.2" / "Vantrel" / "com.vantrel.app"
//   plugin:updater|check / download / install / download_and_install
//                                                  -> the error "No update service is configured for this build"
//   plugin:process|restart                         -> null; the run ends as a confirmed quit and starts again
//   plugin:deep-link|get_current                   -> null (the window front answers its link)
//   plugin:window-state|...                        -> see shell/window_state.hpp (no-ops here)
//   plugin:resources|close {rid}                   -> null (stores live as long as the process)
//   plugin:store|...                               -> see shell/key_value_store.hpp
#pragma once

#include <memory>
#include <string_view>

#include "api/command_call.hpp"
#include "shell/key_value_store.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app::shell {

inline constexpr std::string_view kNoUpdateServiceText = "No update service is configured for this build";

struct ShellServicesOptions {
  StoreLocation store;
  // File work goes to its blocking pool, the restart to its executor.
  utils::Runtime* runtime = nullptr;
  // The application handle the restart ends the run through.
  std::shared_ptr<const api::ManagedState> managed;
};

class ShellServices {
 public:
  explicit ShellServices(ShellServicesOptions options);

  // False, with `answer` untouched, for a name it does not answer; otherwise
  // `answer` is called once, at once or from the blocking pool.
  bool call(std::string_view name, const json::Value& args, api::Responder& answer);

  KeyValueStores& stores() noexcept { return *stores_; }

 private:
  ShellServicesOptions options_;
  std::shared_ptr<KeyValueStores> stores_;
};

}  // namespace vantrel::app::shell
