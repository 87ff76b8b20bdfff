// Chaining through a SOCKS5 proxy: the client side of RFC 1928 with the
// username/password sub-negotiation of RFC 1929, CONNECT only. Every reply is
// read to its exact length, so what follows stays on the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/proxy.hpp"
#include "utils/host_port.hpp"
#include "utils/stream.hpp"

namespace vantrel::net {

// The CONNECT request for a target: an IPv4 or IPv6 address by its bytes, else
// a domain name exactly as given (a scoped IPv6 address too: the address form
// has no room for its scope). Names longer than 255 bytes cannot be sent.
utils::Result<std::vector<std::uint8_t>> build_socks5_connect(const utils::HostPort& target);

// Fills buf completely, reading no byte beyond it.
utils::Awaitable<utils::Result<void>> read_proxy_reply(utils::EngineStream& stream, std::span<std::uint8_t> buf);

utils::Awaitable<utils::Result<void>> socks5_handshake(utils::EngineStream& stream,
                                                       const std::optional<rules::ProxyAuth>& auth,
                                                       const utils::HostPort& target);

}  // namespace vantrel::net
