// The program's core initialisation: the settings document (created when
// missing) with its protected passwords, the process-wide settings it feeds,
// the instance lock, and whether another instance already runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/config_store.hpp"
#include "platform/app_config.hpp"
#include "platform/dirs.hpp"
#include "platform/instance_lock.hpp"
#include "utils/error.hpp"

namespace vantrel::app {

struct CoreState {
  std::shared_ptr<core::ConfigStore> store;
  // The settings the proxy starts with.
  core::ProxyConfig proxy_config;
  std::shared_ptr<platform::InstanceLock> lock;
  // The live instance recorded in the lock file, when one runs.
  std::optional<platform::LockInfo> running;
};

// Makes the data folders and files that others could open private again,
// saying so in one line. Blocks.
void secure_data_paths(const platform::AppPaths& paths, const platform::Folders& folders);

// The settings store on the data paths' document, its passwords protected with
// the key file (made when missing), after secure_data_paths. Blocks.
utils::Result<std::shared_ptr<core::ConfigStore>> open_config_store(const platform::AppPaths& paths,
                                                                    const platform::Folders& folders);

// Opens the password key, the settings store (installed process-wide) and the
// lock. An error here leaves the program without a proxy.
utils::Result<CoreState> init_core(const platform::AppPaths& paths,
                                   const platform::Folders& folders = platform::system_folders());

// What the start prints about the settings and another instance.
std::string core_text(const CoreState& state);

}  // namespace vantrel::app
