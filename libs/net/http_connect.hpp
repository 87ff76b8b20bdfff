// Chaining through an HTTP proxy: the CONNECT exchange that asks the proxy for
// a tunnel. The reply head is read without taking a byte past its end, so
// whatever follows belongs to the tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rules/proxy.hpp"
#include "utils/host_port.hpp"
#include "utils/stream.hpp"

namespace vantrel::net {

// Longest reply head without a terminator before the reply is refused.
inline constexpr std::size_t kMaxConnectReplyHead = 8192;

// The position just past the first CR LF CR LF or LF LF, by start position.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> bytes) noexcept;

// The whole CONNECT request for the target's authority (an IPv6 address in
// brackets): request line, Host, Proxy-Authorization when credentials are
// given, empty line.
std::string build_connect_request(const utils::HostPort& target, const std::optional<rules::ProxyAuth>& auth);

// Success only for a well-formed status line with a 2xx code; 407 is
// DownstreamAuthFailed; anything else "CONNECT request failed: {line}".
utils::Result<void> judge_connect_status(std::string_view status_line);

// Writes the request, reads the reply head and judges its status line.
utils::Awaitable<utils::Result<void>> send_http_connect(utils::EngineStream& stream,
                                                        const std::optional<rules::ProxyAuth>& auth,
                                                        const utils::HostPort& target);

}  // namespace vantrel::net
