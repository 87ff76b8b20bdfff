#include "api/events.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/debug_format.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::events {

namespace {

namespace bp = core::breakpoint;
using utils::broadcast::RecvError;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::commands");
  return logger;
}

// A hit as the log shows it: every field but the held exchange's snapshots.
struct HitSummary {
  const bp::BreakpointHitEvent* hit;
};

void debug_fmt(utils::debug::Formatter& f, const HitSummary& summary) {
  auto fields = f.debug_struct(json::record_name<bp::BreakpointHitEvent>());
  json::for_each_field(*summary.hit, [&fields](std::string_view key, const auto& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (!std::is_same_v<V, std::optional<rules::BreakpointRequestSnapshot>> &&
                  !std::is_same_v<V, std::optional<rules::BreakpointResponseSnapshot>> &&
                  !std::is_same_v<V, std::optional<rules::BreakpointRedirectContext>>) {
      fields.field(key, value);
    }
  });
  fields.finish();
}

}  // namespace

std::string breakpoint_event_log_text(const bp::BreakpointEvent& event) {
  std::string out;
  utils::debug::Formatter f(out);
  auto variant = f.debug_tuple(bp::kBreakpointEventNames[event.index()]);
  std::visit(
      [&variant](const auto& payload) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(payload)>, bp::BreakpointHitEvent>) {
          variant.entry(HitSummary{&payload});
        } else {
          variant.entry(payload);
        }
      },
      static_cast<const bp::BreakpointEvent::variant&>(event));
  variant.finish();
  return out;
}

namespace {

// Events queued for one subscription and not yet pushed, at most: the
// channel's send queues them for it, so a subscription rides out a burst of
// the proxy's, a busy interface thread or a slow read of the page's without
// losing any. Past it (a page that stops reading) the oldest go, and a lean
// subscription tells its page how many.
constexpr std::size_t kSessionBacklog = 16384;
// Pushes in a row before the pusher lets the thread's other work run: a push
// into a page with room does not suspend.
constexpr std::size_t kPushesPerTurn = 64;
// A lean push carries the events queued together, as one JSON array of up to
// about this many bytes: a page pays for every message it receives, whatever
// it holds, and at full traffic one each would be more than it can read.
constexpr std::size_t kLeanPushBytes = 8 * 1024;
// While the proxy is busy, each event sent would wake the interface thread
// on its own, a wake that the proxy's thread pays for. Past kBusyEvents
// events within kBusyWindow, a subscription waits kGather after each turn
// of pushes and takes what came meanwhile in one; a quiet one pushes each
// event as it comes.
constexpr std::size_t kBusyEvents = 64;
constexpr std::chrono::milliseconds kBusyWindow{10};
constexpr std::chrono::milliseconds kGather{4};
// How far ahead of the event being written a lean subscription asks for the
// memory of the next ones.
constexpr std::size_t kPrefetchAhead = 4;

}  // namespace

utils::Awaitable<void> forward_session_events(core::SessionEventReceiver receiver,
                                              PushChannel<core::SessionEvent> channel, SessionEventForm form) {
  namespace asio = boost::asio;
  const auto executor = channel.executor();
  auto feed = std::move(receiver).into_feed(kSessionBacklog);
  std::deque<core::SessionEventPtr> batch;
  std::size_t in_a_row = 0;
  std::optional<LeanSessionEvents> lean;
  if (form == SessionEventForm::Lean) lean.emplace();
  std::string text;
  bool closed = false;
  asio::steady_timer gather(executor);
  auto window = std::chrono::steady_clock::now();
  std::size_t in_window = 0;
  for (;;) {
    if (batch.empty()) {
      in_a_row = 0;
      if (in_window >= kBusyEvents) {
        boost::system::error_code ignored;
        gather.expires_after(kGather);
        co_await gather.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      auto next = co_await feed.recv(batch);
      if (const auto now = std::chrono::steady_clock::now(); now - window > kBusyWindow) {
        window = now;
        in_window = 0;
      }
      in_window += batch.size();
      if (!next) {
        if (next.error().kind == RecvError::Kind::Closed) {
          closed = true;
          break;
        }
        VANTREL_LOG_WARN(log(), "Event receiver lagged by {} messages", next.error().skipped);
        if (!lean) continue;
        // The page's rows lack what was lost: it reloads them from the
        // database.
        text.clear();
        LeanSessionEvents::append_missed(text, next.error().skipped);
        if (auto pushed = co_await channel.push_json(std::string(text)); !pushed) {
          VANTREL_LOG_ERROR(log(), "Failed to send event to frontend: {}", pushed.error());
          break;
        }
        continue;
      }
    }
    if (++in_a_row == kPushesPerTurn) {
      in_a_row = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
    std::expected<void, std::string> pushed;
    if (lean) {
      text.clear();
      for (std::size_t i = 1; i <= kPrefetchAhead && i < batch.size(); ++i) LeanSessionEvents::prefetch(batch[i]);
      lean->append(text, batch.front());
      batch.pop_front();
      if (!batch.empty() && text.size() < kLeanPushBytes) {
        text.insert(text.begin(), '[');
        while (!batch.empty() && text.size() < kLeanPushBytes) {
          text.push_back(',');
          if (batch.size() > kPrefetchAhead) LeanSessionEvents::prefetch(batch[kPrefetchAhead]);
          lean->append(text, batch.front());
          batch.pop_front();
        }
        text.push_back(']');
      }
      pushed = co_await channel.push_json(std::string(text));
    } else {
      const core::SessionEventPtr event = std::move(batch.front());
      batch.pop_front();
      pushed = co_await channel.push(*event);
    }
    if (!pushed) {
      VANTREL_LOG_ERROR(log(), "Failed to send event to frontend: {}", pushed.error());
      break;
    }
  }
  if (closed) VANTREL_LOG_INFO(log(), "Event broadcast channel closed");
  VANTREL_LOG_INFO(log(), "Session events subscription ended");
}

utils::Awaitable<void> forward_system_proxy_events(SystemProxyReceiver receiver,
                                                   PushChannel<platform::SystemProxyStatus> channel) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (next) {
      auto pushed = co_await channel.push(*next);
      if (!pushed) {
        VANTREL_LOG_WARN(log(), "Failed to send system proxy status to frontend: {}", pushed.error());
        break;
      }
      continue;
    }
    if (next.error().kind == RecvError::Kind::Lagged) continue;
    break;
  }
  VANTREL_LOG_INFO(log(), "System proxy events subscription ended");
}

utils::Awaitable<void> forward_breakpoint_events(bp::BreakpointEventReceiver receiver,
                                                 PushChannel<bp::BreakpointEvent> channel) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (next) {
      const bp::BreakpointEvent& event = **next;
      VANTREL_LOG_INFO(log(), "Breakpoint event received: {}", breakpoint_event_log_text(event));
      auto pushed = co_await channel.push(event);
      if (!pushed) {
        VANTREL_LOG_WARN(log(), "Failed to send breakpoint event: {}", pushed.error());
        break;
      }
      continue;
    }
    if (next.error().kind == RecvError::Kind::Lagged) continue;
    break;
  }
}

utils::Awaitable<CommandResult<Unit>> subscribe_session_events(std::shared_ptr<const ProxyState> state,
                                                               PushChannel<core::SessionEvent> on_event,
                                                               std::optional<SessionEventForm> form) {
  VANTREL_LOG_INFO(log(), "subscribe_session_events command invoked");
  const auto executor = on_event.executor();
  utils::spawn(executor, forward_session_events(state->session_events.subscribe(), std::move(on_event),
                                                form.value_or(SessionEventForm::Full)));
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> subscribe_system_proxy_events(
    std::shared_ptr<const ProxyState> state, PushChannel<platform::SystemProxyStatus> on_event) {
  VANTREL_LOG_INFO(log(), "subscribe_system_proxy_events command invoked");
  const auto executor = on_event.executor();
  utils::spawn(executor, forward_system_proxy_events(state->system_proxy_events.subscribe(), std::move(on_event)));
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> subscribe_breakpoint_events(std::shared_ptr<const ProxyState> state,
                                                                  PushChannel<bp::BreakpointEvent> on_event) {
  // The assembled core always has a manager; a state without one has no
  // breakpoint events to forward.
  if (!state->breakpoint_manager) co_return Unit{};
  const auto executor = on_event.executor();
  utils::spawn(executor, forward_breakpoint_events(state->breakpoint_manager->subscribe(), std::move(on_event)));
  co_return Unit{};
}

}  // namespace vantrel::app::api::events
