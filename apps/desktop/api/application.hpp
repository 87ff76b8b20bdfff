// The commands that serve the application rather than the traffic: the
// proxy's counters and the settings document as it looks at its defaults.
#pragma once

#include <memory>

#include "api/results.hpp"
#include "core/config_store.hpp"
#include "metrics/metrics.hpp"
#include "proxy_state.hpp"

namespace vantrel::app::api::application {

// A moment's reading of the counters kept since the program started.
utils::Awaitable<CommandResult<metrics::MetricsSnapshot>> get_metrics(std::shared_ptr<const ProxyState> state);

// Set by `confirm_exit`, never cleared: an exit request of the shell goes
// ahead only once the user has confirmed it.
bool exit_confirmed() noexcept;

// Marks the exit confirmed, runs the exit clean-up to its end and asks the
// shell to exit with 0.
utils::Awaitable<CommandResult<Unit>> confirm_exit(std::shared_ptr<AppHandle> app);
// "Failed to build tray menu: {}" or "Failed to set tray menu: {}" from the
// shell; without a tray icon nothing changes.
utils::Awaitable<CommandResult<Unit>> refresh_tray_menu_command(std::shared_ptr<AppHandle> app);

// Every section at its default; the built-in forward rule is not part of it,
// and nothing stored is read.
core::VantrelDatStore default_document_schema();
utils::Awaitable<CommandResult<core::VantrelDatStore>> get_vantrel_dat_store_schema();

}  // namespace vantrel::app::api::application
