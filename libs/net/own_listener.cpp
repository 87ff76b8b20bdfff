#include "net/own_listener.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "net/local_destination.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::net {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;

namespace {

struct OwnListeners {
  std::mutex mutex;
  std::vector<tcp::endpoint> endpoints;
};
OwnListeners& own_listeners() { return utils::process_registry().get<OwnListeners>(); }

// One form per address: IPv4-mapped IPv6 as IPv4, IPv6 without its scope.
address normalised(const address& a) {
  if (a.is_v4()) return a;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return asio::ip::address_v6(v6.to_bytes());
}

// Linux dials the unspecified address as the loopback of its family.
address dialled(const address& a) {
  const address n = normalised(a);
  if (!n.is_unspecified()) return n;
  if (n.is_v4()) return asio::ip::address_v4::loopback();
  return asio::ip::address_v6::loopback();
}

bool has_wildcard_for(std::span<const tcp::endpoint> listeners, const address& dial) {
  return std::ranges::any_of(listeners, [&](const tcp::endpoint& l) {
    const address a = normalised(l.address());
    return a.is_unspecified() && !(a.is_v4() && dial.is_v6());
  });
}

}  // namespace

void register_own_listener(const tcp::endpoint& endpoint) {
  auto& reg = own_listeners();
  std::lock_guard lock(reg.mutex);
  reg.endpoints.push_back(endpoint);
}

void unregister_own_listener(const tcp::endpoint& endpoint) {
  auto& reg = own_listeners();
  std::lock_guard lock(reg.mutex);
  if (auto it = std::find(reg.endpoints.begin(), reg.endpoints.end(), endpoint); it != reg.endpoints.end()) {
    reg.endpoints.erase(it);
  }
}

bool reaches_listener(const tcp::endpoint& destination, const tcp::endpoint& listener,
                      std::span<const address> machine_addresses) {
  if (destination.port() != listener.port()) return false;
  const address dial = dialled(destination.address());
  const address bound = normalised(listener.address());
  if (bound == dial) return true;
  if (!bound.is_unspecified()) return false;
  // An IPv4 wildcard takes no IPv6 connection; the IPv6 one takes both.
  if (bound.is_v4() && dial.is_v6()) return false;
  if (dial.is_loopback()) return true;
  return std::ranges::any_of(machine_addresses, [&](const address& a) { return normalised(a) == dial; });
}

std::vector<address> machine_interface_addresses() {
  std::vector<address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      out.emplace_back(normalised(asio::ip::address_v6(bytes)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool is_own_listener(const tcp::endpoint& remote, const std::optional<address>& local) {
  // Few listeners, and on almost every connect none has the port: copy only those that do.
  std::vector<tcp::endpoint> candidates;
  {
    auto& reg = own_listeners();
    std::lock_guard lock(reg.mutex);
    for (const auto& l : reg.endpoints) {
      if (l.port() == remote.port()) candidates.push_back(l);
    }
  }
  if (candidates.empty()) return false;

  std::vector<address> known;
  if (local) known.push_back(normalised(*local));
  const auto reached = [&] {
    return std::ranges::any_of(candidates, [&](const tcp::endpoint& l) { return reaches_listener(remote, l, known); });
  };
  if (reached()) return true;
  const address dial = dialled(remote.address());
  if (dial.is_loopback() || !has_wildcard_for(candidates, dial)) return false;
  known = machine_interface_addresses();
  return reached();
}

utils::Result<void> check_not_own_listener(const tcp::endpoint& destination) {
  if (!is_own_listener(destination)) return {};
  return utils::fail(utils::ProxyError::connection_failed(
      fmt::format("destination {} is this proxy's own listening address: the request would come back to the proxy "
                  "itself",
                  endpoint_text(destination)))
                       .with_cause(utils::ErrorCause::not_allowed));
}

}  // namespace vantrel::net
