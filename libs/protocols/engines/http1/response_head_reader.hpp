#pragma once
// The head of a destination's response, read at the start of every relayed
// exchange. It knows the request's method, so a response to HEAD (like a 1xx,
// 204 or 304) is framed as bodiless and nobody waits for a body; an interim
// 1xx other than 101 is flagged so the caller passes it on and reads the final
// response after it.
#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocols/engines/http1/parser.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::http1 {

struct UpstreamResponseHead {
  Http1Response response;  // no body; framing decided
  std::uint64_t time_to_first_byte_ms = 0;
  bool interim = false;  // a 1xx other than 101: another head follows
};

// Reads one head through the connection's read buffer (at most kMaxResponseHeadSize
// bytes); bytes after it, the body's first ones included, stay in the buffer.
boost::asio::awaitable<utils::Result<UpstreamResponseHead>> read_upstream_response_head(
    std::chrono::steady_clock::time_point start, utils::EngineStream& upstream, ReadBuffer& buffer,
    std::string_view request_method);

}  // namespace vantrel::protocols::http1
