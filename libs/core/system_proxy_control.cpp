#include "core/system_proxy_control.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/runtime.hpp"

// g++ 12 pairs Asio's coroutine frames with the wrong allocation function once
// the logging branch is inlined (the frames have their own operator new and
// delete); the warning is about the compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::core {

namespace {

namespace asio = boost::asio;

const auto& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::proxy");
  return logger;
}

std::string join_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("Failed to join system proxy task: task panicked with message \"{}\"", ex.what());
  } catch (...) {
    return "Failed to join system proxy task: task panicked";
  }
}

// Runs a platform call on the blocking pool. A call that throws is a task that
// could not be joined; cancelling the awaiting task still cancels it.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, std::string>> on_blocking_pool(F f) {
  std::exception_ptr failed;
  try {
    R r = co_await utils::spawn_blocking(std::move(f));
    co_return r;
  } catch (...) {
    failed = std::current_exception();
  }
  if (utils::is_cancellation(failed)) std::rethrow_exception(failed);
  co_return std::unexpected(join_failure(failed));
}

}  // namespace

std::string own_proxy_host(const ProxyConfig& config) {
  if (config.host.empty() || config.host == "localhost" || config.host == "0.0.0.0") return "127.0.0.1";
  return config.host;
}

std::string own_proxy_address(const ProxyConfig& config) {
  return fmt::format("{}:{}", own_proxy_host(config), config.port);
}

asio::awaitable<std::expected<platform::SystemProxyStatus, std::string>> get_system_proxy_status_inner(
    ProxyConfig config, std::shared_ptr<platform::SystemProxyFacility> facility) {
  const std::string host = own_proxy_host(config);
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries wrongly.
  auto query = [facility = std::move(facility), address = own_proxy_address(config)] {
    return platform::query_system_proxy_status(*facility, address);
  };
  auto joined = co_await on_blocking_pool(std::move(query));
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  if (!*joined) co_return std::unexpected(fmt::format("Failed to get system proxy status: {}", joined->error()));

  platform::SystemProxyStatus status = std::move(**joined);
  if (!status.host) status.host = host;
  if (!status.port) status.port = config.port;
  if (!status.proxy_address) status.proxy_address = fmt::format("{}:{}", host, config.port);
  co_return status;
}

asio::awaitable<std::expected<void, std::string>> disable_system_proxy_inner(
    ProxyConfig config, std::shared_ptr<platform::SystemProxyFacility> facility, SystemProxySender events) {
  auto clear = [facility] { return platform::clear_system_proxy(*facility); };
  auto joined = co_await on_blocking_pool(std::move(clear));
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  if (!*joined) co_return std::unexpected(fmt::format("Failed to disable system proxy: {}", joined->error()));

  auto status = co_await get_system_proxy_status_inner(std::move(config), std::move(facility));
  if (!status) {
    VANTREL_LOG_WARN(log(), "System proxy disabled but failed to broadcast latest status: {}", status.error());
    co_return std::expected<void, std::string>{};
  }
  // No subscriber is no failure: the interface may simply not be listening.
  (void)events.send(std::move(*status));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<bool, std::string>> disable_system_proxy_if_self(
    ProxyConfig config, std::shared_ptr<platform::SystemProxyFacility> facility, SystemProxySender events) {
  auto status = co_await get_system_proxy_status_inner(config, facility);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->enabled || !status->is_self_proxy) co_return false;
  auto disabled = co_await disable_system_proxy_inner(std::move(config), std::move(facility), std::move(events));
  if (!disabled) co_return std::unexpected(std::move(disabled.error()));
  co_return true;
}

}  // namespace vantrel::core
