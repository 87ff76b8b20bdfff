#pragma once
// Sending one client request to its destination once the upstream connection
// is open: the request stage of the matched rules on a working copy (request
// steps, or else the request breakpoints), the copy
// prepared for the destination, its head through the request speed limit,
// then its body one of three ways:
// - from memory, when the copy holds one (read for a breakpoint, or made by a
//   rule or a breakpoint patch): framed by its exact length, and the client's
//   own unread body drained;
// - none, when the copy announces no body;
// - streamed from the client as it arrives, a copy going into a body capture
//   file up to the request threshold.
// Every whole-body read is capped at the state's body_size_limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/throttle.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

struct ForwardedRequest {
  // The copy as sent; its body is present only when it was sent from memory.
  Http1Request request;
  // "memory" for a body sent from memory, the capture file's name (in the
  // body folder) for a captured streamed body; absent otherwise.
  std::optional<std::string> body_storage;
  // The body length from memory; the relay's count when streamed; else 0.
  std::uint64_t body_size = 0;
  // The capture holds less than the body (streamed bodies only).
  bool body_truncated = false;
  // The capture of a streamed body small enough to stay in memory (then
  // `body_storage` is absent: no file holds it).
  std::optional<std::vector<std::uint8_t>> captured_body;
  // The destination answered before it took the whole body and asked for no
  // more (HTTP/2's RST_STREAM NO_ERROR): the rest of the client's body is
  // unread, and its answer is there to read.
  bool answered_early = false;

  friend bool operator==(const ForwardedRequest&, const ForwardedRequest&) = default;
};

// `request` is the engine's request: head only, or with the body the engine
// already read off the client connection; `client_buffer` holds the bytes read
// past what was read, which every read of the body takes first (what
// follows the body stays there). Writes nothing to `upstream` until the
// request stage is over. Errors: the stage's (a rule operation's, a body
// read's, a breakpoint abort), ConnectionFailed "Failed to write {label}: {}"
// ("request line", "header", "header terminator", "patched request body"),
// the body relay's, and ConnectionFailed "Failed to flush request: {}".
boost::asio::awaitable<utils::Result<ForwardedRequest>> forward_request_upstream(
    utils::EngineStream& client, utils::EngineStream& upstream, const Http1Request& request,
    ReadBuffer& client_buffer, const ExchangeRuleState& state, const std::filesystem::path& body_dir,
    net::ThrottleClock& clock = net::ThrottleClock::steady());

}  // namespace vantrel::protocols::http1
