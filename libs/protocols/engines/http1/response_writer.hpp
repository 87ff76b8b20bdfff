#pragma once
// Responses onto the client connection: the head of any response, a whole
// response held in memory written at the response speed limit, and the choice
// of that limit. Every piece waits for the limiter before it is written, head
// lines included; nothing that could end a line early reaches the wire.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/throttle.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "rules/speed_limits.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::http1 {

// The status line, one line per header map entry in map order (Set-Cookie
// entries left for later), one "Set-Cookie: " line per cookie (the stored list
// first, then the map's entries split at line feeds) and the blank line: with
// a limiter each line is one write after the limiter granted its bytes;
// without one the whole head is one write. `first_piece`, body bytes that
// follow the head, goes out with it: in the same gather write without a
// limiter, after the head under it ("body data") with one. Writes the fields as
// they stand, framing ones included. Refuses (InvalidHttpResponse, writing
// nothing) a reason phrase or field value holding CR, LF or NUL, and a field
// name that is not a token. A failed write is ConnectionFailed "Failed to
// write {label}: {error}" with the cause of the write's error. Does not flush.
boost::asio::awaitable<utils::Result<void>> write_response_head(utils::EngineStream& client,
                                                                const Http1Response& response,
                                                                std::optional<net::TokenBucket>& limiter,
                                                                std::span<const std::uint8_t> first_piece = {});

// The head write_response_head writes without a limiter, as bytes, checked
// the same way (its refusal is the same error).
utils::Result<std::string> response_head_bytes(const Http1Response& response);

// The rule throttle merged over the connection's rate limits (`snapshot`; none
// given: no limits); none when neither limits a rate.
std::optional<rules::ThrottleConfig> effective_throttle_config(
    const std::optional<rules::ThrottleConfig>& rule_throttle,
    const std::optional<rules::RateLimitStoreConfig>& snapshot);

// Sends a response held in memory: its response stage first
// (send_synthetic_response, which changes `response` in place and ends with
// its framing fields fixed; its error ends the call before anything is
// written), then head and body through a fresh limiter built from the
// exchange's effective throttle, the body in pieces of at most 8192 bytes,
// then one flush. An absent or empty body writes no body bytes. The response
// stays the caller's, for the session report.
boost::asio::awaitable<utils::Result<void>> write_response_with_throttle(
    utils::EngineStream& client, Http1Response& response, const ExchangeRuleState& state,
    net::ThrottleClock& clock = net::ThrottleClock::steady());

// The same in steps, for a caller that must act between the stage and the
// write: the stage (as above), then the wire head when nothing paces the
// write (an invalid head refused before anything is written), none when the
// exchange's throttle does.
boost::asio::awaitable<utils::Result<std::optional<std::string>>> stage_response(
    Http1Response& response, const ExchangeRuleState& state,
    net::ThrottleClock& clock = net::ThrottleClock::steady());
// A staged response with its head, in two parts: the lead (the head and
// the body but for its last piece, none when the body is no larger than
// one piece), then the tail (the rest) and one flush. The caller acts
// between them, before the client can have the whole answer.
enum class StagedPart : std::uint8_t { Lead, Tail };
boost::asio::awaitable<utils::Result<void>> write_staged_response(utils::EngineStream& client, std::string_view head,
                                                                  const std::optional<Body>& body, StagedPart part);
// A staged response the throttle paces, written as write_response_with_throttle writes it.
boost::asio::awaitable<utils::Result<void>> write_paced_response(
    utils::EngineStream& client, const Http1Response& response, const ExchangeRuleState& state,
    net::ThrottleClock& clock = net::ThrottleClock::steady());

// Flushes the client; a failure is ConnectionFailed "Failed to flush
// response: {}".
boost::asio::awaitable<utils::Result<void>> flush_response(utils::EngineStream& client);

}  // namespace vantrel::protocols::http1
