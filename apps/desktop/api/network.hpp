// The network information commands: this computer's addresses, so that the
// user can point another device at the proxy. They keep no state, take no
// lock and never fail: every failure of the system calls ends in a fallback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "api/results.hpp"
#include "api/type_docs.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api::network {

enum class IpType : std::uint8_t { IPv4, IPv6 };

struct NetworkInterface {
  std::string name;
  std::string ip;
  IpType ip_type = IpType::IPv4;
  bool is_loopback = false;
  bool is_link_local = false;
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

struct NetworkInfo {
  std::string hostname;
  std::optional<std::string> lan_ipv4;
  std::optional<std::string> lan_ipv6;
  std::vector<NetworkInterface> interfaces;
  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};

constexpr auto describe(utils::json::Tag<IpType>) { return utils::json::unit_enum<IpType>("IpType", "IPv4", "IPv6"); }

constexpr auto describe(utils::json::Tag<NetworkInterface>) {
  namespace json = utils::json;
  using N = NetworkInterface;
  return json::record<N>("NetworkInterface", json::required("name", &N::name), json::required("ip", &N::ip),
                         json::required("ip_type", &N::ip_type), json::required("is_loopback", &N::is_loopback),
                         json::required("is_link_local", &N::is_link_local));
}

constexpr auto describe(utils::json::Tag<NetworkInfo>) {
  namespace json = utils::json;
  using N = NetworkInfo;
  return json::record<N>("NetworkInfo", json::required("hostname", &N::hostname),
                         json::optional("lan_ipv4", &N::lan_ipv4), json::optional("lan_ipv6", &N::lan_ipv6),
                         json::required("interfaces", &N::interfaces));
}

}  // namespace vantrel::app::api::network

namespace vantrel::app::api {
template <>
struct TypeDocs<network::IpType> {
  static constexpr std::string_view text = "IP address type";
};
template <>
struct TypeDocs<network::NetworkInterface> {
  static constexpr std::string_view text = "Network interface information";
};
template <>
struct TypeDocs<network::NetworkInfo> {
  static constexpr std::string_view text = "Network information result";
};
}  // namespace vantrel::app::api

namespace vantrel::app::api::network {

// One address of one adapter as the system lists it; `name` empty when the
// adapter has none.
struct AdapterAddress {
  std::string name;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// What the commands ask the system, replaceable in tests.
struct NetworkSource {
  // Every adapter's unicast addresses, in the system's order.
  std::function<std::vector<AdapterAddress>()> adapter_addresses;
  // The local address a route to the outside would use; none without a route.
  std::function<std::optional<AdapterAddress>()> route_probe;
  // The host name; none when it cannot be read.
  std::function<std::optional<std::string>()> host_name;
};
const NetworkSource& system_network();

// The entry of one address: IPv4 and IPv6 only, the text form without zone.
std::optional<NetworkInterface> interface_entry(const std::string& name, const sockaddr* address, socklen_t length);

std::vector<NetworkInterface> network_interfaces(const NetworkSource& source = system_network());
NetworkInfo network_info(const NetworkSource& source = system_network());
// The primary LAN IPv4 address, else "127.0.0.1".
std::string lan_ip(const NetworkSource& source = system_network());

// The command bodies.
CommandResult<std::vector<NetworkInterface>> get_network_interfaces();
CommandResult<NetworkInfo> get_network_info();
CommandResult<std::string> get_lan_ip();

}  // namespace vantrel::app::api::network
