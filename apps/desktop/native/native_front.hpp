// The window front: GTK 3 windows whose WebKitGTK web views show the
// interface server's page, the tray icon, dialogs, the clipboard and the
// opening of links. This header is free of GTK; the code behind it is built
// only where GTK, WebKitGTK and ayatana-appindicator are installed.
//
// It is a module of its own (kModuleName, beside the program), which the
// program loads only when a window is wanted: a headless run never maps GTK
// and WebKitGTK, whose pages alone were some 40 MB of its memory. The module
// uses the program's own code, which the program exports to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/app_config.hpp"
#include "shell/single_instance.hpp"

namespace vantrel::app::native {

// Connects to the display the environment names. False when it names none
// or the display cannot be opened; `why` then says which.
bool open_display(std::string& why);

// The run with a window, after open_display() succeeded: set-up, the event
// loop on this thread until the program ends, the clean-up. `args` is the
// command line without the program's name; `instance` the claim on the
// single-instance socket (none when it could not be made). The exit code.
int run_native(const platform::AppConfig& config, std::vector<std::string> args,
               std::unique_ptr<shell::PrimaryInstance> instance);

// What the module hands the program: the two calls above.
struct FrontEntry {
  bool (*open_display)(std::string& why);
  int (*run_native)(const platform::AppConfig& config, std::vector<std::string> args,
                    std::unique_ptr<shell::PrimaryInstance> instance);
};

inline constexpr const char* kModuleName = "vantrel_native.so";
inline constexpr const char* kEntrySymbol = "vantrel_native_front";

}  // namespace vantrel::app::native

// The module's one exported entry (kEntrySymbol).
extern "C" const vantrel::app::native::FrontEntry* vantrel_native_front();
