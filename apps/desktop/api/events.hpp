// The page's live streams: each subscription opens a receiver on one of the
// core's broadcast channels (session events, breakpoint events, system proxy
// status) and starts a task that pushes every item published after it into the
// page's channel, in publication order, until a push fails or the channel
// closes. A page that falls behind loses the oldest items and goes on; the
// session events are queued for it as they are sent, so only a page that stops
// reading loses them, and a lean one is told how many.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/arguments.hpp"
#include "api/lean_session_events.hpp"
#include "api/results.hpp"
#include "core/breakpoint/manager.hpp"
#include "core/recorder/hooks_persistence.hpp"
#include "core/session_events.hpp"
#include "platform/system_proxy.hpp"
#include "proxy_state.hpp"
#include "utils/broadcast.hpp"

namespace vantrel::app::api::events {

using SystemProxyReceiver = utils::broadcast::Receiver<platform::SystemProxyStatus>;

// Each answers null at once; the forwarding task runs on the page
// connection's executor, where its pushes are made. The session events come in
// their full form unless `form` asks for the lean one.
utils::Awaitable<CommandResult<Unit>> subscribe_session_events(std::shared_ptr<const ProxyState> state,
                                                               PushChannel<core::SessionEvent> on_event,
                                                               std::optional<SessionEventForm> form);
utils::Awaitable<CommandResult<Unit>> subscribe_system_proxy_events(
    std::shared_ptr<const ProxyState> state, PushChannel<platform::SystemProxyStatus> on_event);
utils::Awaitable<CommandResult<Unit>> subscribe_breakpoint_events(
    std::shared_ptr<const ProxyState> state, PushChannel<core::breakpoint::BreakpointEvent> on_event);

// The forwarding tasks, run on the channel's executor.
utils::Awaitable<void> forward_session_events(core::SessionEventReceiver receiver,
                                              PushChannel<core::SessionEvent> channel,
                                              SessionEventForm form = SessionEventForm::Full);
utils::Awaitable<void> forward_system_proxy_events(SystemProxyReceiver receiver,
                                                   PushChannel<platform::SystemProxyStatus> channel);
utils::Awaitable<void> forward_breakpoint_events(core::breakpoint::BreakpointEventReceiver receiver,
                                                 PushChannel<core::breakpoint::BreakpointEvent> channel);

// The event in the debug notation of the log, without the request, response
// and redirect snapshots of a hit (headers and bodies stay out of the log):
// "Hit(BreakpointHitEvent { hit_id: \"...\", ... })".
std::string breakpoint_event_log_text(const core::breakpoint::BreakpointEvent& event);

}  // namespace vantrel::app::api::events
