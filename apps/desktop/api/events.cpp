#include "api/events.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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
// of the proxy's or a slow read of the page's without losing the oldest. That
// task runs on an io thread of the proxy's, beside the threads that publish:
// the page's own thread may wait its turn for a while on a busy machine, and
// the ring would run over meanwhile.
constexpr std::size_t kSessionBacklog = 8192;
// Pushes in a row before the pusher lets the taker run, when both share one
// executor: a push into a page with room does not suspend, so a long backlog
// would otherwise be pushed whole while the ring runs over.
constexpr std::size_t kPushesPerTurn = 64;

// What the two tasks of one session subscription share: the taker fills the
// backlog, on its executor; the pusher empties it, on the page's. Each wakes
// the other through the other's executor, and only when it waits.
struct SessionForwarding {
  SessionForwarding(const boost::asio::any_io_executor& pusher, const boost::asio::any_io_executor& taker)
      : pusher_executor(pusher),
        taker_executor(taker),
        events(pusher, boost::asio::steady_timer::time_point::max()),
        room(taker, boost::asio::steady_timer::time_point::max()) {}

  const boost::asio::any_io_executor pusher_executor;
  const boost::asio::any_io_executor taker_executor;

  std::mutex mutex;
  std::deque<core::SessionEventPtr> backlog;  // guarded by mutex, as are the flags
  bool open = true;             // the ring is not closed yet
  bool stopped = false;         // the page refused a push
  bool pusher_waiting = false;  // for events
  bool taker_waiting = false;   // for room

  // Waits that end when cancelled: the pusher's for events (its executor),
  // the taker's for room (its executor).
  boost::asio::steady_timer events;
  boost::asio::steady_timer room;
  boost::asio::cancellation_signal stop_taking;  // the taker's executor
};

void wake_pusher(const std::shared_ptr<SessionForwarding>& f) {
  boost::asio::post(f->pusher_executor, [f] { f->events.cancel(); });
}

void wake_taker(const std::shared_ptr<SessionForwarding>& f) {
  boost::asio::post(f->taker_executor, [f] { f->room.cancel(); });
}

// Takes one result of the ring into `taken`: false once it is closed.
bool take(std::vector<core::SessionEventPtr>& taken, std::expected<core::SessionEventPtr, RecvError> next) {
  if (next) {
    taken.push_back(std::move(*next));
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
  std::vector<core::SessionEventPtr> taken;
  for (;;) {
    std::size_t room = 0;
    {
      const std::lock_guard lock(f->mutex);
      if (!f->open || f->stopped) break;
      room = kSessionBacklog - std::min(kSessionBacklog, f->backlog.size());
      f->taker_waiting = room == 0;
    }
    if (room == 0) {
      auto [ec] = co_await f->room.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      continue;
    }
    // Cancelled by the pusher once the page is gone, which ends this task
    // and its subscription.
    bool open = take(taken, co_await receiver.recv());
    while (open && taken.size() < room) {
      auto next = receiver.try_recv();
      if (!next && next.error().kind == RecvError::Kind::Empty) break;
      open = take(taken, std::move(next));
    }
    bool wake = false;
    {
      const std::lock_guard lock(f->mutex);
      for (auto& event : taken) f->backlog.push_back(std::move(event));
      f->open = open;
      wake = f->pusher_waiting && (!f->backlog.empty() || !open);
      if (wake) f->pusher_waiting = false;
    }
    taken.clear();
    if (wake) wake_pusher(f);
  }
}

}  // namespace

utils::Awaitable<void> forward_session_events(core::SessionEventReceiver receiver,
                                              PushChannel<core::SessionEvent> channel,
                                              std::optional<boost::asio::any_io_executor> taker) {
  namespace asio = boost::asio;
  const auto executor = channel.executor();
  auto f = std::make_shared<SessionForwarding>(executor, taker.value_or(executor));
  const bool shared_executor = f->taker_executor == f->pusher_executor;
  asio::co_spawn(f->taker_executor, take_session_events(std::move(receiver), f),
                 asio::bind_cancellation_slot(f->stop_taking.slot(), [](const std::exception_ptr&) {}));
  std::size_t in_a_row = 0;
  for (;;) {
    core::SessionEventPtr event;
    bool made_room = false;
    bool open = true;
    {
      const std::lock_guard lock(f->mutex);
      if (f->backlog.empty()) {
        open = f->open;
        f->pusher_waiting = open;
      } else {
        event = std::move(f->backlog.front());
        f->backlog.pop_front();
        made_room = f->taker_waiting;
        if (made_room) f->taker_waiting = false;
      }
    }
    if (made_room) wake_taker(f);
    if (!event) {
      if (!open) break;
      in_a_row = 0;
      auto [ec] = co_await f->events.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      continue;
    }
    if (shared_executor && ++in_a_row == kPushesPerTurn) {
      in_a_row = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
    auto pushed = co_await channel.push(*event);
    if (!pushed) {
      VANTREL_LOG_ERROR(log(), "Failed to send event to frontend: {}", pushed.error());
      break;
    }
  }
  bool open = false;
  {
    const std::lock_guard lock(f->mutex);
    open = f->open;
    f->stopped = open;
  }
  if (open) {
    asio::post(f->taker_executor, [f] {
      f->room.cancel();
      f->stop_taking.emit(asio::cancellation_type::terminal);
    });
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
                                                               PushChannel<core::SessionEvent> on_event) {
  VANTREL_LOG_INFO(log(), "subscribe_session_events command invoked");
  const auto executor = on_event.executor();
  // The events come off the ring on an io thread (see kSessionBacklog).
  std::optional<boost::asio::any_io_executor> taker;
  if (utils::Runtime* runtime = utils::Runtime::current()) taker = runtime->next_executor();
  utils::spawn(executor, forward_session_events(state->session_events.subscribe(), std::move(on_event), taker));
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
