// This process's own proxy listeners (kept in the process registry) and the
// check that a destination is one of them. A request sent on to the proxy's
// own port comes straight back as a new request, which is sent on again: one
// client request would open connections until the descriptors run out. Every
// road to a destination (direct, through the downstream proxy) checks the
// address it is about to dial here.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "utils/error.hpp"

namespace vantrel::net {

void register_own_listener(const boost::asio::ip::tcp::endpoint& endpoint);
void unregister_own_listener(const boost::asio::ip::tcp::endpoint& endpoint);

// Whether dialling `destination` reaches a socket listening on `listener`.
// The addresses are compared as the kernel routes them: an IPv4-mapped IPv6
// address is its IPv4 address, 0.0.0.0 and :: are dialled as the loopback of
// their family, and a wildcard listener (0.0.0.0, or :: for both families)
// answers on loopback and on every address in `machine_addresses`.
bool reaches_listener(const boost::asio::ip::tcp::endpoint& destination,
                      const boost::asio::ip::tcp::endpoint& listener,
                      std::span<const boost::asio::ip::address> machine_addresses);

// The addresses of this machine's interfaces (getifaddrs), IPv4-mapped and
// scoped forms normalised; empty when they cannot be read.
std::vector<boost::asio::ip::address> machine_interface_addresses();

// Whether `remote` is one of this process's listeners. `local`: the local
// address of a connection made to `remote`, when known (it is an address of
// this machine). The interfaces are asked only when a wildcard listener has
// the port and the address is not a loopback one.
bool is_own_listener(const boost::asio::ip::tcp::endpoint& remote,
                     const std::optional<boost::asio::ip::address>& local = std::nullopt);

// Success unless `destination` is one of this process's listeners; otherwise
// ConnectionFailed naming the destination. Called before any connect.
utils::Result<void> check_not_own_listener(const boost::asio::ip::tcp::endpoint& destination);

}  // namespace vantrel::net
