// Feeds arbitrary bytes to the chunked-body decoder. The first byte picks the
// body limit and the size of the pieces the rest is fed in. Besides not
// crashing, it checks what the response reader relies on: the decoder never
// takes more than it is given, never holds more than the limit, and decodes
// alike however the input is split (body, end, error and bytes taken).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocols/engines/http1/parser.hpp"

namespace {

namespace http1 = vantrel::protocols::http1;

struct Outcome {
  http1::Body body;
  std::optional<vantrel::utils::ProxyError> error;
  std::size_t consumed = 0;
  bool done = false;
};

Outcome decode(std::span<const std::uint8_t> input, std::size_t piece, std::uint64_t limit) {
  Outcome out;
  http1::ChunkedDecoder decoder(limit);
  while (out.consumed < input.size() && !out.done) {
    const std::size_t n = std::min(piece, input.size() - out.consumed);
    auto fed = decoder.feed(input.subspan(out.consumed, n), out.body);
    if (!fed) {
      out.error = std::move(fed).error();
      return out;
    }
    if (fed->consumed > n) __builtin_trap();
    if (!fed->done && fed->consumed != n) __builtin_trap();
    out.consumed += fed->consumed;
    out.done = fed->done;
  }
  if (out.body.size() > limit) __builtin_trap();
  if (out.done != decoder.done()) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  // Small limits reach BodyTooLarge with short inputs; 0 keeps the real one.
  const std::uint64_t limit = (control & 0x0F) == 0 ? http1::kMaxBodySize : (control & 0x0F) * 16u;
  const std::size_t piece = 1 + (control >> 4);

  const Outcome whole = decode(input, input.size() == 0 ? 1 : input.size(), limit);
  const Outcome split = decode(input, piece, limit);
  if (whole.error != split.error) __builtin_trap();
  if (!whole.error) {
    if (whole.body != split.body || whole.done != split.done || whole.consumed != split.consumed) __builtin_trap();
  }
  return 0;
}
