#include "protocols/engines/http1/message_io.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "protocols/engines/http1/body_reader.hpp"
#include "protocols/engines/http1/chunked.hpp"
#include "protocols/engines/http1/response_writer.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {

using exchange::Clock;
using exchange::IoResult;

namespace {

using utils::Awaitable;
using utils::Result;

// The client's stream while its request body is read: each read must bring
// bytes within the limit. Everything else goes straight to the stream.
class IdleLimitedReads final : public utils::EngineStream {
 public:
  IdleLimitedReads(utils::EngineStream& next, std::chrono::milliseconds limit) noexcept : next_(next), limit_(limit) {}
  void close() noexcept override { next_.close(); }
  executor_type get_executor() override { return next_.get_executor(); }
  boost::asio::ip::tcp::socket* tcp_socket() noexcept override { return next_.tcp_socket(); }
  const utils::TlsDetails* tls_details() const noexcept override { return next_.tls_details(); }

 protected:
  Awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override {
    next_.expires_after(limit_);
    auto got = co_await next_.read_some(buf);
    next_.expires_never();
    co_return got;
  }
  Awaitable<Result<void>> do_write_all(std::span<const std::uint8_t> data) override {
    return next_.write_all(data);
  }
  Awaitable<Result<void>> do_write_all_gather(std::span<const boost::asio::const_buffer> pieces) override {
    return next_.write_all(pieces);
  }
  Awaitable<Result<void>> do_flush() override { return next_.flush(); }
  Awaitable<Result<void>> do_shutdown_write() override { return next_.shutdown_write(); }
  Awaitable<Result<std::size_t>> do_peek(std::span<std::uint8_t> buf) override { return next_.peek(buf); }
  std::optional<Result<std::size_t>> do_try_peek(std::span<std::uint8_t> buf) override { return next_.try_peek(buf); }

 private:
  utils::EngineStream& next_;
  std::chrono::milliseconds limit_;
};

}  // namespace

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
                                   hooks_, session_id);
}

IoResult<void> Http1MessageIo::write_response(Http1Response& response, const ExchangeRuleState& state) {
  return write_response_with_throttle(client_, response, state);
}

}  // namespace vantrel::protocols::http1
