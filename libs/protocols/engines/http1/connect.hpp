// A CONNECT request on a plain client connection, carried to its end: a
// bypassed host goes to the transparent tunnel with no session; otherwise one
// session records the tunnel that the engine opens itself (the destination is
// connected first, then the client gets its 200 answer, then the bytes are
// relayed untouched). A CONNECT always ends the connection.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/protocol/protocol_stack.hpp"
#include "core/proxy_context.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "net/tls_alpn.hpp"
#include "protocols/exchange/options.hpp"
#include "protocols/exchange/tunnel.hpp"
#include "protocols/tls/mitm_gate.hpp"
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

// The pieces of a TLS stream's way that the HTTPS engine shares, for a
// client that opened TLS on the proxy port itself.

// How a TLS stream the gate let through is served once its session is open.
struct TlsInterceptWay {
  // The protocol of the stream's own session in its completion record.
  std::string_view label;
  exchange::ExchangeOptions loop = exchange::ExchangeOptions::intercepted_tunnel();
  std::chrono::milliseconds head_limit{kRequestHeadDeadline};
  // TLS opened on the proxy's port itself: the handshake's outcome is logged
  // in the HTTPS engine's words, and a refused one is recorded by the name
  // the client asked for, with the destination as its server.
  bool on_own_port = false;
};

// `target` ("host:port", an address in brackets) as the authority of an
// https URL: without the port when it is the default one, 443.
std::string https_url_authority(std::string_view target);

// Opens the session a TLS stream to `target` is recorded under (method
// CONNECT, URL "https://" + `url_host`, or + target without one); returns
// its id.
utils::Awaitable<std::string> start_tls_session(core::ProtocolHooks& hooks, const std::string& connection_id,
                                                const std::string& target, std::string_view protocol,
                                                core::SessionPhase phase, std::string_view url_host = {});

// Accepts TLS with a certificate forged for the ClientHello's name (`host`
// without one) and serves the decrypted requests as children of
// `session_id`, which is completed however the requests end.
utils::Awaitable<utils::Result<core::CompletedSessions>> intercept_tls_stream(core::ProxyContext& context,
                                                                              utils::BoxedStream client,
                                                                              std::string target, std::string host,
                                                                              std::string session_id,
                                                                              TlsInterceptWay way);

// The gate refused: the stream is tunnelled raw to `target`, recorded as
// `session_id`; nothing of the proxy's own is written to the client.
utils::Awaitable<utils::Result<core::CompletedSessions>> tunnel_refused_tls(core::ProxyContext& context,
                                                                            utils::EngineStream& client,
                                                                            std::string target, std::string host,
                                                                            std::string session_id,
                                                                            tls::MitmSkipReason refusal,
                                                                            std::string_view label);

// TLS towards each destination the decrypted requests go to, offering what
// suits `offer` (http/1.1 alone for the HTTP/1 loops; h2 first for HTTP/2,
// whose loop shares an h2 connection), verified against the system's roots.
exchange::SecureDestination secure_destinations(std::string connection_id, net::AlpnProtocol offer);

// A bypassed stream: tunnelled raw to `target` (through the downstream proxy
// when its list names `host`); nothing is recorded or written.
utils::Awaitable<utils::Result<void>> tunnel_unrecorded(core::ProxyContext& context, utils::EngineStream& client,
                                                        std::string target, std::string host);

}  // namespace vantrel::protocols::http1
