// Cost of decoding a 1 MiB chunked body, fed in 16 KiB pieces as the response
// reader takes them from the stream. The argument is the chunk size: 16 KiB is
// what servers commonly send, 1 KiB a streaming server's small writes.
// bytes_per_second counts encoded bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "protocols/engines/http1/parser.hpp"

namespace {

namespace http1 = vantrel::protocols::http1;

constexpr std::size_t kBodySize = 1024 * 1024;
constexpr std::size_t kPiece = 16 * 1024;

http1::Body encode(std::size_t chunk) {
  http1::Body wire;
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

void BM_ChunkedDecode(benchmark::State& state) {
  const http1::Body wire = encode(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    http1::ChunkedDecoder decoder;
    http1::Body body;
    std::size_t at = 0;
    while (!decoder.done()) {
      const std::size_t n = std::min(kPiece, wire.size() - at);
      auto fed = decoder.feed(std::span(wire.data() + at, n), body);
      if (!fed) {
        state.SkipWithError("decode failed");
        return;
      }
      at += fed->consumed;
    }
    benchmark::DoNotOptimize(body.data());
    if (body.size() != kBodySize) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(wire.size()));
}
BENCHMARK(BM_ChunkedDecode)->Arg(16 * 1024)->Arg(1024);

}  // namespace
