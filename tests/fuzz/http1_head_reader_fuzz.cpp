// The request and response head readers over a stream that hands out the
// input in pieces. Besides not crashing: a request head stays within its
// limit, its framing is the one the rules give its fields, and it goes back
// out through the head writer and reads in again as the same request, field
// for field.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_stream.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/engines/http1/request_head_writer.hpp"

namespace {

namespace http1 = vantrel::protocols::http1;

void check_request(std::span<const std::uint8_t> input, std::uint8_t seed) {
  boost::asio::io_context io;
  vantrel::fuzz::PieceStream stream(io, input, seed);
  vantrel::utils::ReadBuffer buffer;
  auto read = vantrel::fuzz::run(io, http1::read_http1_request_head(stream, buffer));
  if (!read) return;
  if (stream.delivered() - buffer.size() > http1::kMaxHeadSize) __builtin_trap();
  auto framing = http1::request_framing(read->headers);
  if (!framing || *framing != read->framing) __builtin_trap();

  std::string written;
  if (!http1::write_request_head(*read, written)) __builtin_trap();
  if (written.size() > 2 * http1::kMaxHeadSize) return;  // cookies written back one per line may pass the limit
  const std::span<const std::uint8_t> again(reinterpret_cast<const std::uint8_t*>(written.data()), written.size());
  vantrel::fuzz::PieceStream second(io, again, seed);
  vantrel::utils::ReadBuffer second_buffer;
  auto reread = vantrel::fuzz::run(io, http1::read_http1_request_head(second, second_buffer));
  if (written.size() > http1::kMaxHeadSize) return;
  if (!reread) __builtin_trap();
  if (reread->method != read->method || reread->target != read->target || reread->headers != read->headers ||
      !std::ranges::equal(reread->headers.raw_fields(), read->headers.raw_fields()) ||
      reread->framing != read->framing) {
    __builtin_trap();
  }
}

void check_response(std::span<const std::uint8_t> input, std::uint8_t seed) {
  boost::asio::io_context io;
  vantrel::fuzz::PieceStream stream(io, input, seed);
  vantrel::utils::ReadBuffer buffer;
  auto read = vantrel::fuzz::run(io, http1::read_http1_response(stream, buffer, std::chrono::steady_clock::now()));
  if (!read) return;
  const bool has_body = read->response.framing.kind != http1::FramingKind::None;
  if (has_body != read->response.body.has_value()) __builtin_trap();
  if (has_body && read->response.body->size() > http1::kMaxBodySize) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    check_request(input, data[0]);
  } else {
    check_response(input, data[0]);
  }
  return 0;
}
