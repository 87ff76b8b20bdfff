// The buffered response reader and the streaming decoder on the same chunked
// body: the reader takes it from a stream in pieces through the connection's
// read buffer, the decoder is fed random splits directly. They must agree on
// the body, on the verdict (the same error, or none) and on the wire bytes the
// body took. The first byte seeds both splits.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_stream.hpp"
#include "protocols/engines/http1/parser.hpp"

namespace {

namespace http1 = vantrel::protocols::http1;
using vantrel::utils::ProxyError;

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Outcome {
  std::vector<std::uint8_t> body;
  std::optional<ProxyError> error;
  std::size_t consumed = 0;
};

Outcome by_reader(std::span<const std::uint8_t> body_wire, std::uint8_t seed) {
  std::vector<std::uint8_t> wire(kHead.begin(), kHead.end());
  wire.insert(wire.end(), body_wire.begin(), body_wire.end());
  boost::asio::io_context io;
  vantrel::fuzz::PieceStream stream(io, wire, seed);
  vantrel::utils::ReadBuffer buffer;
  auto read = vantrel::fuzz::run(io, http1::read_http1_response(stream, buffer, std::chrono::steady_clock::now()));
  Outcome out;
  if (!read) {
    out.error = std::move(read).error();
    return out;
  }
  out.body = std::move(*read->response.body);
  out.consumed = stream.delivered() - buffer.size() - kHead.size();
  return out;
}

Outcome by_decoder(std::span<const std::uint8_t> input, std::uint8_t seed) {
  Outcome out;
  http1::ChunkedDecoder decoder(http1::kResponseReaderChunkedErrors, http1::kMaxBodySize);
  std::size_t at = 0;
  bool done = false;
  while (!done) {
    if (at == input.size()) {
      out.error = decoder.end_of_stream();
      return out;
    }
    seed = static_cast<std::uint8_t>(seed * 73 + 5);
    const std::size_t n = std::min<std::size_t>(1 + (seed & 63), input.size() - at);
    auto piece = input.subspan(at, n);
    while (!piece.empty() && !done) {
      auto step = decoder.decode(piece);
      if (!step) {
        out.error = std::move(step).error();
        return out;
      }
      out.body.insert(out.body.end(), step->data.begin(), step->data.end());
      piece = piece.subspan(step->consumed);
      at += step->consumed;
      done = step->done;
    }
  }
  out.consumed = at;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const Outcome reader = by_reader(input, data[0]);
  const Outcome decoder = by_decoder(input, data[0]);
  if (reader.error != decoder.error) __builtin_trap();
  if (!reader.error && (reader.body != decoder.body || reader.consumed != decoder.consumed)) __builtin_trap();
  return 0;
}
