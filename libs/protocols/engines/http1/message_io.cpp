#include "protocols/engines/http1/message_io.hpp"

#include <utility>

#include "protocols/engines/http1/body_reader.hpp"
#include "protocols/engines/http1/chunked.hpp"
#include "protocols/engines/http1/idle_limited_reads.hpp"
#include "protocols/engines/http1/response_writer.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {

using exchange::Clock;
using exchange::IoResult;

IoResult<Body> Http1MessageIo::read_request_body(BodyFraming framing, std::uint64_t limit) {
  IdleLimitedReads client(client_, body_idle_limit_);
  auto body = co_await relay_chunked_body(client, client_buffer_, framing, limit);
  if (!body) co_return utils::fail(on_request_side(std::move(body).error()));
  co_return body;
}

IoResult<void> Http1MessageIo::invite_request_body() {
  auto written = co_await client_.write_all(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  if (!written) co_return written;
  co_return co_await client_.flush();
}

IoResult<ForwardedRequest> Http1MessageIo::send_request(utils::EngineStream& upstream, const Http1Request& request,
                                                        const ExchangeRuleState& state) {
  IdleLimitedReads client(client_, body_idle_limit_);
  co_return co_await forward_request_upstream(client, upstream, request, client_buffer_, state, body_dir_);
}

IoResult<UpstreamResponseHead> Http1MessageIo::read_response_head(Clock::time_point start,
                                                                  utils::EngineStream& upstream, ReadBuffer& buffer,
                                                                  std::string_view method, bool final_only) {
  if (final_only) return read_final_response_head(start, client_, upstream, buffer, method);
  return read_upstream_response_head(start, upstream, buffer, method);
}

IoResult<Body> Http1MessageIo::read_response_body(utils::EngineStream& upstream, ReadBuffer& buffer,
                                                  BodyFraming framing, std::uint64_t limit) {
  return relay_chunked_body(upstream, buffer, framing, limit);
}

IoResult<Http1ResponseRead> Http1MessageIo::read_response(utils::EngineStream& upstream, ReadBuffer& buffer,
                                                          Clock::time_point start, ResponseReadOptions options) {
  return read_http1_response(upstream, buffer, start, options);
}

IoResult<RelayedResponse> Http1MessageIo::relay_response(Clock::time_point start, UpstreamResponseHead head,
                                                         utils::EngineStream& upstream, ReadBuffer& buffer,
                                                         std::string_view method, const ExchangeRuleState& state,
                                                         std::string_view session_id) {
  return relay_response_after_head(start, std::move(head), client_, upstream, buffer, method, state, body_dir_,
                                   hooks_, session_id, net::ThrottleClock::steady(), true);
}

IoResult<void> Http1MessageIo::send_held_tail(RelayedResponse& relayed, ReadBuffer& buffer) {
  return http1::send_held_tail(client_, relayed, buffer);
}

IoResult<std::optional<std::string>> Http1MessageIo::stage_response(Http1Response& response,
                                                                    const ExchangeRuleState& state) {
  return http1::stage_response(response, state);
}

IoResult<void> Http1MessageIo::write_staged_response(std::string_view head, const std::optional<Body>& body,
                                                     StagedPart part) {
  return http1::write_staged_response(client_, head, body, part);
}

IoResult<void> Http1MessageIo::write_paced_response(const Http1Response& response, const ExchangeRuleState& state) {
  return http1::write_paced_response(client_, response, state);
}

}  // namespace vantrel::protocols::http1
