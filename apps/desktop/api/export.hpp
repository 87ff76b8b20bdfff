// The export command: every recorded session written to a file the user
// chose, as a JSON list, a HAR document or a PCAP capture. The export runs on
// the blocking pool while the proxy manager's mutex is held, so two exports
// never overlap.
#pragma once

#include <memory>
#include <string>

#include "api/results.hpp"
#include "core/session.hpp"
#include "proxy_state.hpp"

namespace vantrel::app::api::session_export {

// Null once the file is complete; otherwise the failed step's text, with no
// file written and an existing one left as it was.
utils::Awaitable<CommandResult<Unit>> export_logs(std::shared_ptr<const ProxyState> state, std::string path,
                                                  core::ExportFormat format);

}  // namespace vantrel::app::api::session_export
