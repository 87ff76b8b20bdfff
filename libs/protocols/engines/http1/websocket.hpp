#pragma once
// A WebSocket upgrade the destination accepted: its 101 passed on to the
// client, then the two connections joined into a byte tunnel until both
// directions end. Response-stage rules do not apply to it; it is always the
// last exchange of its client connection.
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/protocol_hooks.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

struct WebSocketUpgrade {
  const Http1Request& request;  // as sent upstream
  const Http1Response& response;  // the 101 head
  std::uint64_t head_ms = 0;
  utils::EngineStream& client;
  // Bytes the client sent past its request: frames that go upstream first.
  ReadBuffer& client_buffer;
  utils::EngineStream& upstream;
  // Bytes read past the 101 head: the destination's first frames, written to
  // the client right after the head.
  ReadBuffer& upstream_buffer;
  core::ProtocolHooks& hooks;
  const ExchangeRuleState& state;
  std::string_view connection_id;
  std::string_view session_id;
  std::string_view client_url;
  std::string_view effective_url;
};

// The session's record once the tunnel ended. A failed write of the 101 is
// ConnectionFailed "转发 WebSocket 握手响应到客户端失败: {}"; a tunnel failure
// comes back as it was. On a failure the session is left to the caller to
// complete (with 599).
boost::asio::awaitable<utils::Result<core::CompletedSessionRecord>> relay_websocket_upgrade(WebSocketUpgrade upgrade);

}  // namespace vantrel::protocols::http1
