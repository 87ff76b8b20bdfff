#pragma once
// An intercepted TLS connection whose client agreed on h2: the HTTP/2
// connection with the client, one task per stream, and the destinations'
// h2 connections the streams share. Each stream is one exchange of the
// shared driver (http2_stream options), recorded as a child of the session
// that carries the connection; the engine supplies the framing,
// multiplexing and flow control (bridge.hpp), nothing of the pipeline.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/protocol_stack.hpp"
#include "core/proxy_context.hpp"
#include "protocols/engines/http1/mitm_requests.hpp"
#include "utils/error.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace vantrel::protocols::http2 {

// "vantrel_protocols::engines::http2::engine".
const std::shared_ptr<spdlog::logger>& engine_log();

// Serves the connection in `tunnel` (its client stream decrypted, h2 agreed;
// its `secure` step offering h2, see http1::secure_destinations)
// until the client ends it, then waits for every stream. Ok: the records of
// the streams' sessions. Http2FrameError "Client HTTP/2 handshake failed: {}"
// when the client's preface does not come; nothing is recorded then.
// `exchanged`, when given, is set once a stream's exchange starts, as for
// the HTTP/1 loop of a tunnel.
boost::asio::awaitable<utils::Result<core::CompletedSessions>> serve_client(core::ProxyContext& context,
                                                                            http1::MitmTunnel tunnel,
                                                                            bool* exchanged = nullptr);

}  // namespace vantrel::protocols::http2
