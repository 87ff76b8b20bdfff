// The byte tunnel: once the proxy stops looking at a connection's content it
// joins the two streams and relays bytes both ways, untouched, until both
// directions have ended. Used for CONNECT tunnels that are not intercepted,
// bypassed TLS, raw SOCKS5 traffic and WebSocket connections after the upgrade.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::net {

// Each direction reads and writes through one buffer of this size.
inline constexpr std::size_t kTunnelBufferSize = 8 * 1024;

// Bytes relayed each way.
struct TunnelCounts {
  std::uint64_t forward = 0;   // from a to b
  std::uint64_t backward = 0;  // from b to a

  friend bool operator==(const TunnelCounts&, const TunnelCounts&) = default;
};

// Relays a -> b and b -> a at the same time on the calling task. A direction
// whose source ends flushes its destination and half-closes it (TLS sends
// close_notify), while the other direction goes on. The first read, write,
// flush or half-close error ends both directions at once and comes back as
// ConnectionFailed "Tunnel failed: {}". There is no time limit: a tunnel lasts
// as long as both peers keep their connections open.
//
// Both streams are borrowed: they must outlive the call, and the tunnel
// neither opens nor closes them.
utils::Awaitable<utils::Result<TunnelCounts>> tunnel_bidirectional(utils::EngineStream& a, utils::EngineStream& b);

}  // namespace vantrel::net
