#include "protocols/engines/http1/response_head_reader.hpp"

namespace vantrel::protocols::http1 {

boost::asio::awaitable<utils::Result<UpstreamResponseHead>> read_upstream_response_head(
    std::chrono::steady_clock::time_point start, utils::EngineStream& upstream, ReadBuffer& buffer,
    std::string_view request_method) {
  const ResponseReadOptions options{.head_request = is_head_method(request_method)};
  auto head = co_await read_http1_response_head(upstream, buffer, start, options);
  if (!head) co_return utils::fail(std::move(head).error());
  co_return UpstreamResponseHead{
      .response = std::move(head->response), .time_to_first_byte_ms = head->head_ms, .interim = head->interim};
}

}  // namespace vantrel::protocols::http1
