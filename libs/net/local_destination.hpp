// The local-destination guard. The proxy listens on every interface so that
// phones and other machines can use it; such a client must not reach, through
// the proxy, services that only listen on this machine's loopback or
// link-local addresses. The decision is made on the address actually dialled,
// after DNS mappings and resolution, so a name pointing at 127.0.0.1 is caught
// as well as the literal.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "utils/error.hpp"

namespace vantrel::net {

enum class DestinationPolicy : std::uint8_t {
  AllowLocal,   // a client on this machine: every destination
  RefuseLocal,  // a client on another machine: no loopback or link-local destination
};

// The policy of a connection from its routing flag (false for a client that is
// not on loopback).
constexpr DestinationPolicy destination_policy(bool local_destinations_allowed) noexcept {
  return local_destinations_allowed ? DestinationPolicy::AllowLocal : DestinationPolicy::RefuseLocal;
}

// 127.0.0.0/8, 169.254.0.0/16, 0.0.0.0/8 (Linux dials 0.0.0.0 as loopback),
// ::1, ::, fe80::/10, and the IPv4-mapped IPv6 forms of the IPv4 ranges.
bool is_local_destination(const boost::asio::ip::address& address) noexcept;

// "1.2.3.4:80", "[::1]:80": a dialled address as logs and error texts name it.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Success when `policy` lets the connection dial `destination`; otherwise
// ConnectionFailed naming the refused address. Called before any connect.
utils::Result<void> check_destination(const boost::asio::ip::tcp::endpoint& destination, DestinationPolicy policy);

}  // namespace vantrel::net
