#include "utils/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

#include "utils/io_error.hpp"

namespace vantrel::utils {
namespace {

thread_local Runtime* current_runtime = nullptr;

std::size_t hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t io_thread_count(const RuntimeOptions& o) { return o.io_threads ? o.io_threads : hardware_threads(); }

std::size_t blocking_thread_count(const RuntimeOptions& o) {
  return o.blocking_threads ? o.blocking_threads : std::max<std::size_t>(16, 2 * hardware_threads());
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Runtime::Runtime(RuntimeOptions options) : blocking_(blocking_thread_count(options)) {
  rotation_ = io_thread_count(options);
  const std::size_t n = rotation_ + (options.side_thread ? 1 : 0);
  contexts_.reserve(n);
  work_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // One thread runs each: Asio may then skip what only many threads need.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.emplace_back(contexts_.back()->get_executor());
    // Its reactor (an epoll, an eventfd and a timerfd) is made now, by the
    // timer service, not at the first connection given to it: that may come
    // when descriptors have run out.
    asio::steady_timer make_reactor(*contexts_.back());
  }
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { run_io_thread(i); });
}

asio::io_context::executor_type Runtime::next_executor() noexcept {
  const std::size_t i = next_context_.fetch_add(1, std::memory_order_relaxed) % rotation_;
  return contexts_[i]->get_executor();
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
}

void Runtime::stop() noexcept {
  std::call_once(stopped_, [this] {
    for (auto& guard : work_) guard.reset();
    for (auto& context : contexts_) context->stop();
    blocking_.stop();
  });
}

Runtime* Runtime::current() noexcept { return current_runtime; }

void Runtime::run_io_thread(std::size_t index) {
  current_runtime = this;
  std::string name = index < rotation_ ? fmt::format("vantrel-io-{}", index) : std::string("vantrel-side");
  name.resize(std::min<std::size_t>(name.size(), 15));  // the kernel's limit
  pthread_setname_np(pthread_self(), name.c_str());
  // A handler that throws must not take an io thread down with it.
  for (;;) {
    try {
      contexts_[index]->run();
      break;
    } catch (...) {
      fmt::print(stderr, "vantrel: exception escaped an io handler: {}\n", describe(std::current_exception()));
    }
  }
  current_runtime = nullptr;
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

ProxyError cancelled_error() { return io_error(asio::error::operation_aborted); }

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (e && !is_cancellation(e)) fmt::print(stderr, "vantrel: detached task failed: {}\n", describe(e));
  });
}

namespace detail {

void block_on_from_runtime_thread() {
  std::fputs("vantrel: block_on called on one of the runtime's own threads\n", stderr);
  std::abort();
}

}  // namespace detail
}  // namespace vantrel::utils
