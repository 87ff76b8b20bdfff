// The application's side of the system proxy setting: the program's own
// address from its `ProxyConfig`, the status read on the blocking pool, and
// switching the setting off with the new status published to the interface.
// Failures come back as texts for the user interface.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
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

// The current status; `is_self_proxy` is points_at_this_program. What the
// setting does not name is filled with the own host, port and address, so a
// switched-off status still carries the address that switching on would set.
boost::asio::awaitable<std::expected<platform::SystemProxyStatus, std::string>> get_system_proxy_status_inner(
    ProxyConfig config, std::shared_ptr<platform::SystemProxyFacility> facility);

// Where the desktop's proxy setting lives, and the user's own setting from
// before this program switched it on (null: nothing is kept).
struct SystemProxyAccess {
  std::shared_ptr<platform::SystemProxyFacility> facility;
  std::shared_ptr<const platform::SavedProxySetting> saved;
};

// Whether `setting` points at this program: switched on at the configured
// port, with a host that names this machine (a local name or address, one of
// its interfaces' addresses, its host name or the configured host). Reads
// the machine's addresses: blocks briefly.
bool points_at_this_program(const platform::SystemProxySetting& setting, const ProxyConfig& config);

// Points the system proxy at `host`:`port` (each the configured one when not
// given; "localhost" and "0.0.0.0" become "127.0.0.1"), keeping the user's
// setting to give back later and their bypass list with local addresses
// added, then publishes the new status on `events`. Once the switch is on the
// call succeeds: failing to read the new status is only logged.
boost::asio::awaitable<std::expected<void, std::string>> enable_system_proxy_inner(
    ProxyConfig config, std::optional<std::string> host, std::optional<std::uint16_t> port,
    SystemProxyAccess access, SystemProxySender events);

// Gives the user's own setting back when the system proxy points at this
// program (or, with none kept, switches it off); a setting that points
// elsewhere is left as it is. The status afterwards is published either way.
// True when the setting was changed.
boost::asio::awaitable<std::expected<bool, std::string>> disable_system_proxy_inner(ProxyConfig config,
                                                                                    SystemProxyAccess access,
                                                                                    SystemProxySender events);

}  // namespace vantrel::core
