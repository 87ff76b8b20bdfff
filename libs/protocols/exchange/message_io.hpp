#pragma once
// What an engine supplies to the exchange driver: its framing of messages on
// its two streams. The driver decides what happens to an exchange; this says
// how a request or a response gets onto and off a stream. The HTTP/1 engine
// gives its wire format; a loop with another framing plugs in its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/framing.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/engines/http1/request_forward.hpp"
#include "protocols/engines/http1/response_head_reader.hpp"
#include "protocols/engines/http1/response_relay.hpp"
#include "protocols/engines/http1/response_writer.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::exchange {

template <class T>
using IoResult = boost::asio::awaitable<utils::Result<T>>;
using Clock = std::chrono::steady_clock;

class MessageIo {
 public:
  virtual ~MessageIo() = default;

  // The client's body read whole (for a rule that must see or change it),
  // at most `limit` bytes.
  virtual IoResult<http1::Body> read_request_body(http1::BodyFraming framing, std::uint64_t limit) = 0;
  // Tells a client that holds its body back for an interim answer to send it.
  virtual IoResult<void> invite_request_body() = 0;
  // The request (head and body, the client's unread body streamed behind it)
  // onto the destination's stream.
  virtual IoResult<http1::ForwardedRequest> send_request(utils::EngineStream& upstream,
                                                         const http1::Http1Request& request,
                                                         const http1::ExchangeRuleState& state) = 0;
  // One response head off the destination's stream, interim ones excluded
  // (`final_only`: passed on to the client as they come).
  virtual IoResult<http1::UpstreamResponseHead> read_response_head(Clock::time_point start,
                                                                   utils::EngineStream& upstream,
                                                                   utils::ReadBuffer& buffer, std::string_view method,
                                                                   bool final_only) = 0;
  // The body behind a read head, read whole, at most `limit` bytes.
  virtual IoResult<http1::Body> read_response_body(utils::EngineStream& upstream, utils::ReadBuffer& buffer,
                                                   http1::BodyFraming framing, std::uint64_t limit) = 0;
  // A whole response (head and body).
  virtual IoResult<http1::Http1ResponseRead> read_response(utils::EngineStream& upstream, utils::ReadBuffer& buffer,
                                                           Clock::time_point start,
                                                           http1::ResponseReadOptions options) = 0;
  // The response behind a read final head streamed to the client through the
  // response stage, reported with on_response_received. Its last write may be
  // held (RelayedResponse::held) for send_held_tail.
  virtual IoResult<http1::RelayedResponse> relay_response(Clock::time_point start, http1::UpstreamResponseHead head,
                                                          utils::EngineStream& upstream, utils::ReadBuffer& buffer,
                                                          std::string_view method,
                                                          const http1::ExchangeRuleState& state,
                                                          std::string_view session_id) = 0;
  // The last bytes a relay held, from `buffer` (the one the relay read from).
  virtual IoResult<void> send_held_tail(http1::RelayedResponse& relayed, utils::ReadBuffer& buffer) = 0;
  // A response held in memory through the response stage, changed in place
  // and not written yet: its head for write_staged_response when nothing
  // paces the write, none for write_paced_response when the throttle does.
  virtual IoResult<std::optional<std::string>> stage_response(http1::Http1Response& response,
                                                              const http1::ExchangeRuleState& state) = 0;
  virtual IoResult<void> write_staged_response(std::string_view head, const std::optional<http1::Body>& body,
                                               http1::StagedPart part) = 0;
  virtual IoResult<void> write_paced_response(const http1::Http1Response& response,
                                              const http1::ExchangeRuleState& state) = 0;
};

}  // namespace vantrel::protocols::exchange
