// Builds the proxy core in one go: the data folders, the settings document and
// its stored proxy settings, the session database with both storages, the DNS
// resolver, the instance lock and the metrics, then the proxy manager over
// them, and the services object the connections are served from (with the
// watch that notices hand edits of the settings document). Nothing starts
// listening here.
#pragma once

#include <memory>
#include <optional>

#include "core/config_store.hpp"
#include "core/proxy_manager.hpp"
#include "core/recorder/hooks_persistence.hpp"
#include "platform/dirs.hpp"
#include "utils/error.hpp"

namespace vantrel::app {

struct AssembledCore {
  std::shared_ptr<core::ProxyManager> manager;
  // The same store the manager holds.
  std::shared_ptr<core::ConfigStore> config_store;
  // The services object every connection is served from; the same one the
  // manager holds.
  core::SharedServices services;
};

// The first failure ends the assembly with its error; what was created on disk
// until then stays. `folders` must outlive the returned task and the manager
// (its certificate manager keeps a reference).
utils::Awaitable<utils::Result<AssembledCore>> create_proxy_manager(
    std::optional<core::SessionEventSender> session_events,
    const platform::Folders& folders = platform::system_folders());

}  // namespace vantrel::app
