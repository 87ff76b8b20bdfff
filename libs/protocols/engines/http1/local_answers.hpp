#pragma once
// Answers the proxy gives itself instead of the destination's: the terminal
// rule actions (returned content, a local file, a reject, the simulated
// offline network, a close without answer), the placeholder that a local
// answer of the response stage fills in, and the failure response that
// response-stage rules may turn into an answer. Each is a whole session:
// request reported, response sent through the response stage of the matched
// rules, response and timing reported, session completed.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/protocol_hooks.hpp"
#include "core/proxy_context.hpp"
#include "core/session_record.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "rules/rule_outcome.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

// What every local answer needs of its exchange. The referenced objects
// outlive the call (the caller awaits it).
struct LocalAnswerContext {
  std::string url;  // the request's full URL, moved into the session record
  std::chrono::steady_clock::time_point start;
  utils::EngineStream& client;
  core::ProtocolHooks& hooks;
  std::string_view connection_id;
  std::string_view protocol;  // "HTTP/1.1" on a plain connection, "HTTPS" in a tunnel
  const core::RoutingContext& routing;
  std::string_view session_id;
  std::string_view method;
  const Http1Request& request;
  std::optional<std::string> parent_session_id;
  // The HTTP/2 stream the request came on; none on HTTP/1.
  std::optional<std::uint32_t> stream_id;
};

// The terminal action of `match` answered: a response through the response
// stage, or for a network-error reject the client's sending side shut with
// nothing written. RuleRejected ("Terminal action missing", "Terminal forward
// action resolved to no response", "Terminal reject action resolved to invalid
// payload", "Terminal rule resolved to no response") when it is not an
// answer; nothing is written or reported then.
boost::asio::awaitable<utils::Result<core::CompletedSessionRecord>> execute_terminal_action(
    LocalAnswerContext context, const rules::RuleApplyOutcome& match);

// An empty 200 placeholder that the response stage fills (the pending local
// answer of `match`, its response actions, filters and breakpoints).
boost::asio::awaitable<core::CompletedSessionRecord> send_map_local_response(LocalAnswerContext context,
                                                                             const rules::RuleApplyOutcome& match);

// The answer to a WebSocket handshake on an HTTP/2 stream, which cannot carry
// one: 501 "HTTP/2 WebSocket upgrade is not supported yet", past every rule,
// recorded as an error. A failed write is the error.
boost::asio::awaitable<utils::Result<core::CompletedSessionRecord>> send_websocket_refusal(LocalAnswerContext context);

// The 599 failure response offered to the response stage of `match`: sent,
// and the session completed, only when that stage changed it; nullopt (not
// handled, nothing sent or reported) otherwise, and always without a match.
boost::asio::awaitable<utils::Result<std::optional<core::CompletedSessionRecord>>> send_failure_response(
    LocalAnswerContext context, std::string failure_message, const rules::RuleApplyOutcome* match,
    bool request_already_reported);

}  // namespace vantrel::protocols::http1
