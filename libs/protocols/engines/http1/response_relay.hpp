#pragma once
// The last step of one proxied HTTP/1 exchange whose request was forwarded:
// the destination's response head, the response stage of the matched rules,
// the response to the client (held in memory or streamed behind its head
// under the response speed limit, with a copy into a body capture file), and
// the report to the session hooks.
//
// The relay knows the request's method, so a response to HEAD, and 1xx, 204
// and 304 responses, never wait for a body; a response with no framing runs to
// the destination's close. Interim 1xx responses other than 101 are passed on
// to the client and the final response is read after them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/protocol_hooks.hpp"
#include "net/throttle.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/engines/http1/response_head_reader.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

struct RelayedResponse {
  // The final response as the client got it; its body is present only when
  // it was sent from memory.
  Http1Response response;
  // The capture file's name (in the body folder) of a streamed body.
  std::optional<std::string> body_file;
  // The capture of a streamed body small enough to stay in memory (then
  // there is no file).
  std::optional<std::vector<std::uint8_t>> captured_body;
  std::uint64_t ttfb_ms = 0;   // from `start` to the final response's head
  std::uint64_t total_ms = 0;  // from `start` to the end of the body
  // The body length from memory, or the relay's count of a streamed body.
  std::uint64_t body_bytes = 0;
  // A relay that holds its tail has written all but the response's last
  // bytes: the head when it goes with them (`held_head`) and the first
  // `held_body` bytes of the destination's buffer. send_held_tail writes them.
  bool held = false;
  std::string held_head;
  std::size_t held_body = 0;

  friend bool operator==(const RelayedResponse&, const RelayedResponse&) = default;
};

// `upstream_buffer` holds what was read from the destination and not used
// yet (usually nothing); whatever follows the response stays in it. Reports
// the final response with on_response_received, whatever its body, before it
// returns. Errors: the head reader's, a body read's (BodyTooLarge past the
// state's body_size_limit), a rule step's, the writers' ConnectionFailed
// "Failed to write {label}: {}", the body relay's, and ConnectionFailed
// "Failed to flush response: {}"; nothing is reported then.
boost::asio::awaitable<utils::Result<RelayedResponse>> relay_upstream_response(
    std::chrono::steady_clock::time_point start, utils::EngineStream& client, utils::EngineStream& upstream,
    ReadBuffer& upstream_buffer, std::string_view request_method, const ExchangeRuleState& state,
    const std::filesystem::path& body_dir, core::ProtocolHooks& hooks, std::string_view session_id,
    net::ThrottleClock& clock = net::ThrottleClock::steady());

// The same, for a final head the caller already read (read_final_response_head).
// `hold_tail`: a streamed response whose end its framing tells (not one
// paced by a limiter) is relayed and reported whole but for its last write,
// held for the caller (RelayedResponse::held), so that it can record the
// exchange before the client has the whole answer.
boost::asio::awaitable<utils::Result<RelayedResponse>> relay_response_after_head(
    std::chrono::steady_clock::time_point start, UpstreamResponseHead head, utils::EngineStream& client,
    utils::EngineStream& upstream, ReadBuffer& upstream_buffer, std::string_view request_method,
    const ExchangeRuleState& state, const std::filesystem::path& body_dir, core::ProtocolHooks& hooks,
    std::string_view session_id, net::ThrottleClock& clock = net::ThrottleClock::steady(), bool hold_tail = false);

// Writes a relay's held tail (nothing when none is held), consuming its
// bytes from `upstream_buffer`, and flushes. Errors: ConnectionFailed
// "Failed to write status line: {}" (a held head), "Failed to write body
// data: {}", "Failed to flush response: {}".
boost::asio::awaitable<utils::Result<void>> send_held_tail(utils::EngineStream& client, RelayedResponse& relayed,
                                                           ReadBuffer& upstream_buffer);

// Reads heads from the destination, passing interim 1xx ones (never 101) on to
// the client as they come, and returns the final one.
boost::asio::awaitable<utils::Result<UpstreamResponseHead>> read_final_response_head(
    std::chrono::steady_clock::time_point start, utils::EngineStream& client, utils::EngineStream& upstream,
    ReadBuffer& buffer, std::string_view method);

}  // namespace vantrel::protocols::http1
