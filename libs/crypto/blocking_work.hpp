// Certificate making and the file and trust-store calls block: on the runtime
// they go to its blocking pool; a caller driving a bare io_context (tests,
// benchmarks) runs them in place. Internal to libs/crypto.
#pragma once

#include <type_traits>
#include <utility>

#include "utils/runtime.hpp"

namespace vantrel::crypto::detail {

template <class R>
boost::asio::awaitable<R> ready(R value) {
  co_return value;
}

// Callers pass a named job (std::move(job)): g++ 12 mishandles a lambda
// temporary that lives across a co_await.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> off_io_thread(F f) {
  if (utils::Runtime::current() != nullptr) return utils::spawn_blocking(std::move(f));
  return ready<R>(f());
}

}  // namespace vantrel::crypto::detail
