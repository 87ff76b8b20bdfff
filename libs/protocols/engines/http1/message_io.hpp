#pragma once
// The HTTP/1 wire format as the exchange driver uses it: requests written and
// bodies relayed by the request forwarder, responses read by the head and
// whole-message readers, relayed by the response relay and written by the
// response writer, all on the client connection and its one read buffer.
#include <chrono>
#include <filesystem>

#include "core/protocol/protocol_hooks.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/exchange/message_io.hpp"

namespace vantrel::protocols::http1 {

class Http1MessageIo final : public exchange::MessageIo {
 public:
  // Everything referenced outlives the engine's use of this object.
  // `body_idle_limit` bounds each read of a request body.
  Http1MessageIo(utils::EngineStream& client, ReadBuffer& client_buffer, core::ProtocolHooks& hooks,
                 const std::filesystem::path& body_dir,
                 std::chrono::milliseconds body_idle_limit = kRequestBodyIdleLimit) noexcept
      : client_(client),
        client_buffer_(client_buffer),
        hooks_(hooks),
        body_dir_(body_dir),
        body_idle_limit_(body_idle_limit) {}

  exchange::IoResult<Body> read_request_body(BodyFraming framing, std::uint64_t limit) override;
  exchange::IoResult<void> invite_request_body() override;
  exchange::IoResult<ForwardedRequest> send_request(utils::EngineStream& upstream, const Http1Request& request,
                                                    const ExchangeRuleState& state) override;
  exchange::IoResult<UpstreamResponseHead> read_response_head(exchange::Clock::time_point start,
                                                              utils::EngineStream& upstream, ReadBuffer& buffer,
                                                              std::string_view method, bool final_only) override;
  exchange::IoResult<Body> read_response_body(utils::EngineStream& upstream, ReadBuffer& buffer, BodyFraming framing,
                                              std::uint64_t limit) override;
  exchange::IoResult<Http1ResponseRead> read_response(utils::EngineStream& upstream, ReadBuffer& buffer,
                                                      exchange::Clock::time_point start,
                                                      ResponseReadOptions options) override;
  exchange::IoResult<RelayedResponse> relay_response(exchange::Clock::time_point start, UpstreamResponseHead head,
                                                     utils::EngineStream& upstream, ReadBuffer& buffer,
                                                     std::string_view method, const ExchangeRuleState& state,
                                                     std::string_view session_id) override;
  exchange::IoResult<void> send_held_tail(RelayedResponse& relayed, ReadBuffer& buffer) override;
  exchange::IoResult<std::optional<std::string>> stage_response(Http1Response& response,
                                                                const ExchangeRuleState& state) override;
  exchange::IoResult<void> write_staged_response(std::string_view head, const std::optional<Body>& body,
                                                 StagedPart part) override;
  exchange::IoResult<void> write_paced_response(const Http1Response& response, const ExchangeRuleState& state) override;

 private:
  utils::EngineStream& client_;
  ReadBuffer& client_buffer_;
  core::ProtocolHooks& hooks_;
  const std::filesystem::path& body_dir_;
  std::chrono::milliseconds body_idle_limit_;
};

}  // namespace vantrel::protocols::http1
