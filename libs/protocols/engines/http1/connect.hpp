// A CONNECT request on a plain client connection, carried to its end: a
// bypassed host goes to the transparent tunnel with no session; otherwise one
// session records the tunnel that the engine opens itself (the destination is
// connected first, then the client gets its 200 answer, then the bytes are
// relayed untouched). A CONNECT always ends the connection.
#pragma once

#include <string>
#include <string_view>

#include "core/protocol/stack.hpp"
#include "core/proxy_context.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"
#include "utils/stream_buffer.hpp"

namespace vantrel::protocols::http1 {

// The outcome of writing / flushing the engine's own CONNECT answer: success
// passes through; a failure becomes ConnectionFailed "发送 CONNECT 响应失败: {}" /
// "刷新 CONNECT 响应失败: {}" with the I/O error's description.
utils::Result<void> connect_reply_send_error(utils::Result<void> outcome);
utils::Result<void> connect_reply_flush_error(utils::Result<void> outcome);

// `client` is the connection's client stream, taken out of the context;
// `read_ahead` holds what the head reader received past the CONNECT head,
// which goes into the tunnel before anything else the client sends; `target`
// is the request target as received; `completed_sessions` holds the records of
// sessions finished earlier on the connection.
//
// Ok: `completed_sessions` with the tunnel's record appended when a tunnel
// session completed. Errors: the target's InvalidHttpRequest (nothing written,
// nothing reported), the destination's connect error (nothing written), the
// answer's ConnectionFailed, the relay's error; a session started before the
// failure is completed with the error. No failure writes an HTTP error
// response to the client.
utils::Awaitable<utils::Result<core::CompletedSessions>> handle_connect_request(
    core::ProxyContext& context, utils::BoxedStream client, utils::ReadBuffer read_ahead, std::string target,
    core::CompletedSessions completed_sessions);

// TLS a client sends through a tunnel it opened another way (SOCKS5), which
// the proxy has answered already and the interception gate allows: one
// session for the tunnel, recorded under `protocol`, then the decrypted
// requests as after a CONNECT. `target` is "host:port" (an IPv6 address in
// brackets), whose port serves requests whose Host names none; `host` stands
// in for a ClientHello without a server name. The tunnel's session is
// completed however the requests end.
utils::Awaitable<utils::Result<core::CompletedSessions>> intercept_tunnelled_tls(core::ProxyContext& context,
                                                                                 utils::BoxedStream client,
                                                                                 std::string target,
                                                                                 std::string host,
                                                                                 std::string_view protocol);

}  // namespace vantrel::protocols::http1
