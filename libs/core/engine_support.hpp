// Small pieces the protocol engines share: the conversions that turn a missing
// value or a failed write into a ProxyError with a fixed text, two optional
// values turned into texts, and the names under which the engines' enumerations
// appear in log lines. The other printed names live with their types:
// `rules::proxy_type_name`, `rules::debug_name(BreakpointMode)`,
// `breakpoint::debug_name` (stage, decision action) and the SOCKS5 codes'
// `socks5::name`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "core/connection_records.hpp"
#include "core/hook_records.hpp"
#include "rules/proxy.hpp"
#include "utils/error.hpp"

namespace vantrel::core {

// "ConnectTunnel", "TlsHandshake", "HttpRequest".
std::string_view debug_name(SessionPhase phase) noexcept;
// "SystemResolver", "GlobalConfig", "Rule" (the stored texts are `as_str`).
std::string_view debug_name(DnsSource source) noexcept;

// A parsed response's reason phrase. Present (even empty) passes through;
// absent is InvalidHttpResponse "Missing reason phrase".
utils::Result<std::string> require_reason_phrase(std::optional<std::string> phrase);

// Internal "TCP stream missing in ProxyContext": the client stream was taken already.
utils::ProxyError tcp_stream_missing();

// The client stream taken out of a connection context: present passes through.
template <class Stream>
utils::Result<Stream> require_tcp_stream(std::optional<Stream> stream) {
  if (!stream) return utils::fail(tcp_stream_missing());
  return std::move(*stream);
}

// A network-error rejection's own reason, or "Request rejected with network error".
std::string reject_reason_or_default(std::optional<std::string> reason);

// The outcome of writing / flushing the engine's own CONNECT answer: success
// passes through; a failure becomes ConnectionFailed "发送 CONNECT 响应失败: {}" /
// "刷新 CONNECT 响应失败: {}" with the I/O error's description.
utils::Result<void> connect_reply_send_error(utils::Result<void> outcome);
utils::Result<void> connect_reply_flush_error(utils::Result<void> outcome);

// "127.0.0.1:8080", "[::1]:8080"; absent stays absent.
std::optional<std::string> to_string_opt(const std::optional<boost::asio::ip::tcp::endpoint>& addr);

// The address form the hooks take. An IPv4-mapped IPv6 address keeps its IPv6 form.
SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& endpoint);

// The `auth` of a reported ProxyInfo: "basic" whenever there are credentials,
// whatever they are; never the credentials themselves.
std::optional<std::string> auth_scheme_label(const std::optional<rules::ProxyAuth>& auth);

}  // namespace vantrel::core
