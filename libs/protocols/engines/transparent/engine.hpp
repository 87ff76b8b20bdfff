// The transparent CONNECT tunnel: the whole handling of a CONNECT request whose
// host is on the bypass list. The client gets its 200 answer, the destination
// is opened (through the downstream proxy when the downstream selection names
// the host) and the two are relayed untouched. Nothing reaches the session hooks.
#pragma once

#include <string_view>

#include "net/upstream_connect.hpp"
#include "rules/bypass.hpp"
#include "rules/dns.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::transparent {

// The whole answer: a status line and the empty line, no header.
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// True once the connection was tunnelled and the tunnel has ended; false when
// the host turns out not to be bypassed (then nothing was written and nothing
// opened). The answer goes out before the destination is reached, so a client
// learns of an unreachable destination only by the connection closing.
//
// `target` is the CONNECT target ("host:port"); `connection_id` is for the log
// lines; `downstream_proxy` may be null; `policy` is the connection's guard on
// local destinations (a refused destination fails like an unreachable one).
// Every argument is borrowed and must outlive the call; the client stream stays
// its owner's, the destination is closed before this returns (or when the call
// is dropped).
utils::Awaitable<utils::Result<bool>> transparent_connect_tunnel(std::string_view target,
                                                                 std::string_view connection_id,
                                                                 const net::DownstreamHandle& downstream_proxy,
                                                                 utils::EngineStream& client,
                                                                 const rules::BypassState& bypass_mode,
                                                                 const rules::BypassState& downstream_mode,
                                                                 const rules::DnsConfigs& dns_configs,
                                                                 net::DestinationPolicy policy,
                                                                 dns::Resolver* resolver = nullptr);

}  // namespace vantrel::protocols::transparent
