#include "api/events.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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

// Events taken off the ring and not yet pushed, at most. The ring holds the
// last thousand; a task of its own takes them off as they come, also while a
// push waits for a page that is behind, so a subscription rides out a burst
// of the proxy's or a slow read of the page's without losing the oldest.
constexpr std::size_t kSessionBacklog = 8192;
// Pushes in a row before the pusher lets the taker run: a push into a page
// with room does not suspend, so a long backlog would otherwise be pushed
// whole while the ring runs over.
constexpr std::size_t kPushesPerTurn = 64;

// What the two tasks of one session subscription share, on the page's
// executor: the taker fills the backlog, the pusher empties it.
struct SessionForwarding {
  explicit SessionForwarding(const boost::asio::any_io_executor& executor)
      : events(executor, boost::asio::steady_timer::time_point::max()),
        room(executor, boost::asio::steady_timer::time_point::max()) {}

  std::deque<core::SessionEventPtr> backlog;
  bool open = true;      // the ring is not closed yet
  bool stopped = false;  // the page refused a push
  // Waits that end when cancelled: the pusher's for events, the taker's for room.
  boost::asio::steady_timer events;
  boost::asio::steady_timer room;
  boost::asio::cancellation_signal stop_taking;
};

// Takes one result of the ring into the backlog: false once it is closed.
bool take(SessionForwarding& f, std::expected<core::SessionEventPtr, RecvError> next) {
  if (next) {
    f.backlog.push_back(std::move(*next));
    return true;
  }
  if (next.error().kind == RecvError::Kind::Lagged) {
    VANTREL_LOG_WARN(log(), "Event receiver lagged by {} messages", next.error().skipped);
    return true;
  }
  return next.error().kind == RecvError::Kind::Empty;
}

utils::Awaitable<void> take_session_events(core::SessionEventReceiver receiver, std::shared_ptr<SessionForwarding> f) {
  namespace asio = boost::asio;
  while (f->open && !f->stopped) {
    if (f->backlog.size() >= kSessionBacklog) {
      auto [ec] = co_await f->room.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      continue;
    }
    // Cancelled by the pusher once the page is gone, which ends this task
    // and its subscription.
    f->open = take(*f, co_await receiver.recv());
    while (f->open && f->backlog.size() < kSessionBacklog) {
      auto next = receiver.try_recv();
      if (!next && next.error().kind == RecvError::Kind::Empty) break;
      f->open = take(*f, std::move(next));
    }
    f->events.cancel();
  }
}

}  // namespace

utils::Awaitable<void> forward_session_events(core::SessionEventReceiver receiver,
                                              PushChannel<core::SessionEvent> channel, SessionEventForm form) {
  namespace asio = boost::asio;
  const auto executor = channel.executor();
  auto f = std::make_shared<SessionForwarding>(executor);
  asio::co_spawn(executor, take_session_events(std::move(receiver), f),
                 asio::bind_cancellation_slot(f->stop_taking.slot(), [](const std::exception_ptr&) {}));
  std::size_t in_a_row = 0;
  std::optional<LeanSessionEvents> lean;
  if (form == SessionEventForm::Lean) lean.emplace();
  std::string text;
  for (;;) {
    if (f->backlog.empty()) {
      if (!f->open) break;
      in_a_row = 0;
      auto [ec] = co_await f->events.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      continue;
    }
    if (++in_a_row == kPushesPerTurn) {
      in_a_row = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
    const core::SessionEventPtr event = std::move(f->backlog.front());
    f->backlog.pop_front();
    if (f->backlog.size() + 1 == kSessionBacklog) f->room.cancel();
    std::expected<void, std::string> pushed;
    if (lean) {
      text.clear();
      lean->append(text, event);
      pushed = co_await channel.push_json(std::string(text));
    } else {
      pushed = co_await channel.push(*event);
    }
    if (!pushed) {
      VANTREL_LOG_ERROR(log(), "Failed to send event to frontend: {}", pushed.error());
      break;
    }
  }
  if (f->open) {
    f->stopped = true;
    f->room.cancel();
    f->stop_taking.emit(asio::cancellation_type::terminal);
  } else {
    VANTREL_LOG_INFO(log(), "Event broadcast channel closed");
  }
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
