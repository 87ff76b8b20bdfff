#include "core/system_proxy_control.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "net/own_listener.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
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

asio::awaitable<std::expected<platform::SystemProxyStatus, std::string>> get_system_proxy_status_inner(
    ProxyConfig config, std::shared_ptr<platform::SystemProxyFacility> facility);

namespace {

// The status after a change, for the interface and the tray. A failed read
// is only warned about: the change itself was made.
asio::awaitable<void> publish_status(ProxyConfig config, std::shared_ptr<platform::SystemProxyFacility> facility,
                                     SystemProxySender events, std::string_view change) {
  auto status = co_await get_system_proxy_status_inner(std::move(config), std::move(facility));
  if (!status) {
    VANTREL_LOG_WARN(log(), "System proxy {} but failed to broadcast latest status: {}", change, status.error());
    co_return;
  }
  // No subscriber is no failure: the interface may simply not be listening.
  (void)events.send(std::move(*status));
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
  auto query = [facility = std::move(facility), config] {
    auto own = [&config](const platform::SystemProxySetting& s) { return points_at_this_program(s, config); };
    return platform::query_system_proxy_status(*facility, own);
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

bool points_at_this_program(const platform::SystemProxySetting& setting, const ProxyConfig& config) {
  if (!setting.enabled || setting.port == 0 || setting.port != config.port) return false;
  std::string_view host = setting.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  const std::string lower = utils::ascii_lowercase(host);
  if (lower == "localhost" || lower == utils::ascii_lowercase(own_proxy_host(config)) ||
      lower == utils::ascii_lowercase(config.host)) {
    return true;
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(lower, ec);
  if (!ec) {
    if (address.is_loopback() || address.is_unspecified()) return true;
    const auto own = net::machine_interface_addresses();
    return std::find(own.begin(), own.end(), address) != own.end();
  }
  char name[HOST_NAME_MAX + 1] = {};
  return ::gethostname(name, sizeof name - 1) == 0 && utils::ascii_lowercase(name) == lower;
}

asio::awaitable<std::expected<void, std::string>> enable_system_proxy_inner(ProxyConfig config,
                                                                           std::optional<std::string> host,
                                                                           std::optional<std::uint16_t> port,
                                                                           SystemProxyAccess access,
                                                                           SystemProxySender events) {
  std::string target = host ? std::move(*host) : own_proxy_host(config);
  if (target == "localhost" || target == "0.0.0.0") target = "127.0.0.1";
  const std::string address = fmt::format("{}:{}", target, port.value_or(config.port));
  auto apply = [facility = access.facility, saved = access.saved, address, config] {
    auto own = [&config](const platform::SystemProxySetting& s) { return points_at_this_program(s, config); };
    return platform::apply_system_proxy(*facility, address, saved.get(), own);
  };
  auto joined = co_await on_blocking_pool(std::move(apply));
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  if (!*joined) co_return std::unexpected(fmt::format("Failed to enable system proxy: {}", joined->error()));
  co_await publish_status(std::move(config), std::move(access.facility), std::move(events), "enabled");
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<bool, std::string>> disable_system_proxy_inner(ProxyConfig config,
                                                                            SystemProxyAccess access,
                                                                            SystemProxySender events) {
  auto release = [facility = access.facility, saved = access.saved, config] {
    auto own = [&config](const platform::SystemProxySetting& s) { return points_at_this_program(s, config); };
    return platform::release_system_proxy(*facility, saved.get(), own);
  };
  auto joined = co_await on_blocking_pool(std::move(release));
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  if (!*joined) co_return std::unexpected(fmt::format("Failed to disable system proxy: {}", joined->error()));
  co_await publish_status(std::move(config), std::move(access.facility), std::move(events), "disabled");
  co_return **joined;
}

}  // namespace vantrel::core
