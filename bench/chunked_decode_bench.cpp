// Cost of decoding a 1 MiB chunked body with the streaming decoder, fed in
// 16 KiB pieces as a relay takes them from the stream. The argument is the
// chunk size: 16 KiB is what servers commonly send, 1 KiB a streaming
// server's small writes. The body spans are looked at, not copied, as a relay
// writes them on. The baseline, in the same run, copies the same bytes once
// (what passing them on costs at the least). bytes_per_second counts encoded bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "protocols/engines/http1/chunked.hpp"

namespace {

namespace http1 = vantrel::protocols::http1;

constexpr std::size_t kBodySize = 1024 * 1024;
constexpr std::size_t kPiece = 16 * 1024;

std::vector<std::uint8_t> encode(std::size_t chunk) {
  std::vector<std::uint8_t> wire;
  char line[32];
  for (std::size_t done = 0; done < kBodySize; done += chunk) {
    const std::size_t n = std::min(chunk, kBodySize - done);
    const int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
    wire.insert(wire.end(), line, line + len);
    wire.insert(wire.end(), n, static_cast<std::uint8_t>('a' + done % 26));
    wire.push_back('\r');
    wire.push_back('\n');
  }
  for (char c : std::string_view("0\r\n\r\n")) wire.push_back(static_cast<std::uint8_t>(c));
  return wire;
}

void BM_ChunkedDecodeStream(benchmark::State& state) {
  const std::vector<std::uint8_t> wire = encode(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    http1::ChunkedDecoder decoder(http1::kRelayChunkedErrors);
    std::size_t at = 0;
    std::size_t body = 0;
    while (!decoder.done()) {
      auto piece = std::span(wire.data() + at, std::min(kPiece, wire.size() - at));
      while (!piece.empty()) {
        auto step = decoder.decode(piece);
        if (!step) {
          state.SkipWithError("decode failed");
          return;
        }
        benchmark::DoNotOptimize(step->data.data());
        body += step->data.size();
        piece = piece.subspan(step->consumed);
        at += step->consumed;
        if (step->done) break;
      }
    }
    if (body != kBodySize) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(wire.size()));
}
BENCHMARK(BM_ChunkedDecodeStream)->Arg(16 * 1024)->Arg(1024);

void BM_ChunkedDecodeStream_baseline_copy(benchmark::State& state) {
  const std::vector<std::uint8_t> wire = encode(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(kPiece);
  for (auto _ : state) {
    for (std::size_t at = 0; at < wire.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, wire.size() - at);
      std::memcpy(out.data(), wire.data() + at, n);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(wire.size()));
}
BENCHMARK(BM_ChunkedDecodeStream_baseline_copy)->Arg(16 * 1024)->Arg(1024);

}  // namespace
