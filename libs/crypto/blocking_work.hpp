// Certificate making and the file and trust-store calls block: on the runtime
// they go to its blocking pool; a caller driving a bare io_context (tests,
// benchmarks) runs them in place. Internal to libs/crypto.
#pragma once

#include <type_traits>
#include <utility>

#include "utils/runtime.hpp"

namespace vantrel::crypto::detail {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> off_io_thread(F f) {
  if (utils::Runtime::current() != nullptr) co_return co_await utils::spawn_blocking(std::move(f));
  co_return f();
}

}  // namespace vantrel::crypto::detail
