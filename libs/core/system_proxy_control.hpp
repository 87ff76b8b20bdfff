// The application's side of the system proxy setting: the program's own
// address from its `ProxyConfig`, the status read on the blocking pool, and
// switching the setting off with the new status published to the interface.
// Failures come back as texts for the user interface.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "platform/system_proxy.hpp"
#include "utils/broadcast.hpp"

namespace vantrel::core {

// The channel on which every change of the system proxy status is published.
inline constexpr std::size_t kSystemProxyEventsCapacity = 64;
using SystemProxySender = utils::broadcast::Sender<platform::SystemProxyStatus>;

// The configured listen host as a client reaches it: "localhost", "0.0.0.0"
// and an empty host (which binds every interface) become "127.0.0.1".
std::string own_proxy_host(const ProxyConfig& config);
// "{own host}:{port}".
std::string own_proxy_address(const ProxyConfig& config);

// The current status. What the setting does not name is filled with the own
// host, port and address, so a switched-off status still carries the address
// that switching on would set.
boost::asio::awaitable<std::expected<platform::SystemProxyStatus, std::string>> get_system_proxy_status_inner(
    ProxyConfig config, std::shared_ptr<platform::SystemProxyFacility> facility);

// Switches the system proxy off wherever it points, then publishes the new
// status on `events`. Once the switch is off the call succeeds: failing to
// read the new status is only logged, and a send with no subscriber is fine.
boost::asio::awaitable<std::expected<void, std::string>> disable_system_proxy_inner(
    ProxyConfig config, std::shared_ptr<platform::SystemProxyFacility> facility, SystemProxySender events);

// The exit clean-up's step: switches the system proxy off only when it is on
// and points at this program's port. True when it was switched off, false
// when it was left alone.
boost::asio::awaitable<std::expected<bool, std::string>> disable_system_proxy_if_self(
    ProxyConfig config, std::shared_ptr<platform::SystemProxyFacility> facility, SystemProxySender events);

}  // namespace vantrel::core
