#include "api/network.hpp"

#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "utils/text.hpp"

namespace vantrel::app::api::network {

namespace {

std::vector<AdapterAddress> read_adapter_addresses() {
  std::vector<AdapterAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    AdapterAddress entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&entry.address, it->ifa_addr, entry.length);
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

// A UDP connect sends nothing: it only makes the system pick the route and
// the local address.
std::optional<AdapterAddress> probe_route() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<AdapterAddress> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &outside.sin_addr);
  AdapterAddress local;
  local.name = "default";
  local.length = sizeof local.address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&outside), sizeof outside) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.address), &local.length) == 0) {
    out = std::move(local);
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  std::string name(buf);
  if (!utils::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The first address of `type` that is neither loopback nor link-local.
std::optional<std::string> primary(const std::vector<NetworkInterface>& interfaces, IpType type) {
  for (const NetworkInterface& entry : interfaces) {
    if (entry.ip_type == type && !entry.is_loopback && !entry.is_link_local) return entry.ip;
  }
  return std::nullopt;
}

}  // namespace

const NetworkSource& system_network() {
  static const NetworkSource source{read_adapter_addresses, probe_route, read_host_name};
  return source;
}

std::optional<NetworkInterface> interface_entry(const std::string& name, const sockaddr* address, socklen_t length) {
  if (address == nullptr || length == 0) return std::nullopt;
  NetworkInterface entry;
  entry.name = name.empty() || !utils::is_valid_utf8(name) ? "unknown" : name;
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    entry.ip_type = IpType::IPv4;
    entry.is_loopback = bytes[0] == 127;
    entry.is_link_local = bytes[0] == 169 && bytes[1] == 254;
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = v6->sin6_addr.s6_addr;
    // inet_ntop writes no zone index and the dotted tail of a mapped address.
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    entry.ip_type = IpType::IPv6;
    entry.is_loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    entry.is_link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  } else {
    return std::nullopt;
  }
  entry.ip = text;
  return entry;
}

std::vector<NetworkInterface> network_interfaces(const NetworkSource& source) {
  std::vector<NetworkInterface> out;
  for (const AdapterAddress& a : source.adapter_addresses()) {
    auto entry = interface_entry(a.name, reinterpret_cast<const sockaddr*>(&a.address), a.length);
    if (entry) out.push_back(std::move(*entry));
  }
  if (out.empty()) {
    if (auto local = source.route_probe()) {
      auto entry = interface_entry("default", reinterpret_cast<const sockaddr*>(&local->address), local->length);
      if (entry) out.push_back(std::move(*entry));
    }
  }
  return out;
}

NetworkInfo network_info(const NetworkSource& source) {
  NetworkInfo info;
  info.hostname = source.host_name().value_or("localhost");
  info.interfaces = network_interfaces(source);
  info.lan_ipv4 = primary(info.interfaces, IpType::IPv4);
  info.lan_ipv6 = primary(info.interfaces, IpType::IPv6);
  return info;
}

std::string lan_ip(const NetworkSource& source) { return network_info(source).lan_ipv4.value_or("127.0.0.1"); }

CommandResult<std::vector<NetworkInterface>> get_network_interfaces() { return network_interfaces(); }
CommandResult<NetworkInfo> get_network_info() { return network_info(); }
CommandResult<std::string> get_lan_ip() { return lan_ip(); }

}  // namespace vantrel::app::api::network
