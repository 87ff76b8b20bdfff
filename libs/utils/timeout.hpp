// Time limits for awaitable operations: the operation races a timer and the
// loser is cancelled through Asio's per-operation cancellation, never polled.
//
//   if (auto n = co_await with_timeout(socket.async_read_some(buf, use_awaitable), 5s)) ...
//   bool done = co_await with_timeout(task_returning_void(), 1s);
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::utils {

namespace asio = boost::asio;

// std::optional<T>, or bool (completed) for void operations.
template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// Runs `op` for at most `limit`. Returns its result, or nullopt (false) when
// the timer fired first; the operation has then been cancelled and has
// finished before this returns. An exception from the operation itself is
// rethrown, and so is the cancellation of the caller (the timer then ends
// without expiring). A result that arrives together with the timer is kept,
// so a value taken from a channel is never lost to the race; but an
// operation that reports its cancellation as an error result (a
// Result<T> holding an error) after the timer fired has timed out.
template <class T, class Rep, class Period>
asio::awaitable<TimeoutResult<T>> with_timeout(asio::awaitable<T> op, std::chrono::duration<Rep, Period> limit);

// ---------------------------------------------------------------------------

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class V, class E>
struct IsExpected<std::expected<V, E>> : std::true_type {};

// The race itself, run on a strand of its own. Asio 1.81's parallel_group
// cancels the loser from the winner's completion (or from its own launch)
// without holding off the other completion: on several threads the group can
// finish, and this frame with its timer go, while that cancellation still
// runs. On one strand the two never overlap.
template <class T>
asio::awaitable<TimeoutResult<T>> race_timer(asio::awaitable<T> op, asio::steady_timer::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return true;
    if (order[0] == 0 || timer_error) std::rethrow_exception(op_error);
    co_return false;
  } else {
    // Wrapped in an optional because co_spawn needs a default-constructible result.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    auto [order, op_error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, wrapped(std::move(op)), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!op_error) {
      if constexpr (IsExpected<T>::value) {
        // The timer won and the operation ended with the error its
        // cancellation gave it: a time-out, not a failure of its own.
        if (order[0] == 1 && !timer_error && value && !value->has_value()) co_return std::nullopt;
      }
      co_return std::move(value);
    }
    if (order[0] == 0 || timer_error) std::rethrow_exception(op_error);
    co_return std::nullopt;
  }
}

}  // namespace detail

template <class T, class Rep, class Period>
asio::awaitable<TimeoutResult<T>> with_timeout(asio::awaitable<T> op, std::chrono::duration<Rep, Period> limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, detail::race_timer(std::move(op), std::chrono::duration_cast<asio::steady_timer::duration>(limit)),
      asio::use_awaitable);
}

}  // namespace vantrel::utils
