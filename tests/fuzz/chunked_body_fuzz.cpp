// Feeds arbitrary bytes to the chunked decoder. The first byte picks the body
// limit and the size of the pieces the rest is fed in. Besides not crashing,
// it checks what every caller relies on: the decoder never takes more than it
// is given, its data spans lie inside the input, it never passes the limit,
// and it decodes alike however the input is split (body, trailers, end, error
// and bytes taken).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocols/engines/http1/chunked.hpp"

namespace {

namespace http1 = vantrel::protocols::http1;

struct Outcome {
  std::vector<std::uint8_t> body;
  vantrel::utils::HeaderMap trailers;
  std::optional<vantrel::utils::ProxyError> error;
  std::size_t consumed = 0;
  bool done = false;
};

Outcome decode(std::span<const std::uint8_t> input, std::size_t piece, std::uint64_t limit) {
  Outcome out;
  http1::ChunkedDecoder decoder(http1::kResponseReaderChunkedErrors, limit);
  while (out.consumed < input.size() && !out.done) {
    const auto given = input.subspan(out.consumed, std::min(piece, input.size() - out.consumed));
    std::size_t used = 0;
    while (used < given.size() && !out.done) {
      auto step = decoder.decode(given.subspan(used));
      if (!step) {
        out.error = std::move(step).error();
        return out;
      }
      const auto rest = given.subspan(used);
      if (step->consumed > rest.size()) __builtin_trap();
      if (!step->data.empty() &&
          (step->data.data() < rest.data() || step->data.data() + step->data.size() > rest.data() + step->consumed)) {
        __builtin_trap();
      }
      if (step->consumed == 0 && !step->done) __builtin_trap();  // no progress
      out.body.insert(out.body.end(), step->data.begin(), step->data.end());
      used += step->consumed;
      out.done = step->done;
    }
    out.consumed += used;
  }
  if (out.body.size() > limit || out.body.size() != decoder.body_size()) __builtin_trap();
  if (out.done != decoder.done()) __builtin_trap();
  out.trailers = decoder.trailers();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  // Small limits reach BodyTooLarge with short inputs; 0 keeps the real one.
  const std::uint64_t limit = (control & 0x0F) == 0 ? 10 * 1024 * 1024 : (control & 0x0F) * 16u;
  const std::size_t piece = 1 + (control >> 4);

  const Outcome whole = decode(input, input.empty() ? 1 : input.size(), limit);
  const Outcome split = decode(input, piece, limit);
  if (whole.error != split.error) __builtin_trap();
  if (!whole.error) {
    if (whole.body != split.body || whole.done != split.done || whole.consumed != split.consumed ||
        whole.trailers != split.trailers) {
      __builtin_trap();
    }
  }
  return 0;
}
