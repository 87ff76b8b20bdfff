// Throughput of the HTTP/1 body relay over loopback TCP: a client thread
// writes a body in its wire form, relay_body_with_preview moves it on one io
// thread of a runtime, a sink thread reads it (client -> relay -> sink).
//   streamed  a Content-Length body, no capture
//   chunked   the same body in 64 KiB chunks
//   captured  streamed, every byte also captured to a body file in a
//             temporary folder (full capture, so the file gets it all)
//   copy      the same bytes through a plain blocking read/write loop with an
//             8 KiB buffer: the baseline of the same run
// All report body bytes per second. The relays also report peak_rss_mib, the
// process's peak resident size so far: run one alone (with --benchmark_filter)
// to see what streaming a body costs in memory.
//
// VANTREL_BENCH_RELAY_MIB sets the body size per iteration (256 MiB unless set).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocols/engines/http1/body_capture.hpp"
#include "protocols/engines/http1/body_relay.hpp"
#include "utils/runtime.hpp"
#include "utils/stream.hpp"
#include "bench_sockets.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace http1 = vantrel::protocols::http1;
namespace utils = vantrel::utils;

constexpr std::size_t kChunkSize = 64 * 1024;

std::uint64_t body_bytes() { return vantrel::bench::transfer_bytes_from_env("VANTREL_BENCH_RELAY_MIB"); }

using vantrel::bench::loopback_pair;
using vantrel::bench::write_fully;

bool write_text(int fd, const std::string& text) {
  return write_fully(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), MSG_NOSIGNAL);
}

// Writes a body of `total` bytes (chunked or as is) in 64 KiB pieces, then
// half-closes and closes.
void client_side(int fd, std::uint64_t total, bool chunked) {
  std::vector<std::uint8_t> piece(kChunkSize, 0x5a);
  char size_line[32];
  bool ok = true;
  while (ok && total > 0) {
    const std::size_t n = total < piece.size() ? static_cast<std::size_t>(total) : piece.size();
    if (chunked) {
      const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      ok = write_fully(fd, reinterpret_cast<const std::uint8_t*>(size_line), static_cast<std::size_t>(len),
                       MSG_NOSIGNAL);
    }
    ok = ok && write_fully(fd, piece.data(), n, MSG_NOSIGNAL);
    if (chunked) ok = ok && write_text(fd, "\r\n");
    total -= n;
  }
  if (ok && chunked) write_text(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Reads to the end and counts.
void sink_side(int fd, std::uint64_t& received) {
  std::vector<std::uint8_t> buf(kChunkSize);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

// The baseline hop: one way, 8 KiB reads, blocking calls, nothing else.
void plain_copy(int from, int to) {
  vantrel::bench::plain_copy_pieces<http1::kRelayPieceSize>(from, to);
}

std::uint64_t hex_digits(std::uint64_t n) {
  std::uint64_t digits = 1;
  while (n >>= 4) ++digits;
  return digits;
}

// What client_side sends for a chunked body: each chunk's size line, data and
// CR LF, then the last chunk and the empty line.
std::uint64_t chunked_wire_bytes(std::uint64_t total) {
  const std::uint64_t full = total / kChunkSize;
  const std::uint64_t last = total % kChunkSize;
  return total + full * (hex_digits(kChunkSize) + 4) + (last != 0 ? hex_digits(last) + 4 : 0) + 5;
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// A private folder for the body files, removed with everything in it.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-relay-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

asio::awaitable<utils::Result<std::uint64_t>> relay_and_end(http1::BodyFraming framing, utils::EngineStream& source,
                                                            utils::EngineStream& destination,
                                                            http1::BodyCaptureFile* file,
                                                            http1::BodyCaptureState* state) {
  http1::ReadBuffer buffer;
  std::optional<http1::TokenBucket> no_limit;
  auto count = co_await http1::relay_body_with_preview(framing, source, destination, buffer, no_limit, file, state);
  if (file != nullptr) {
    // As the relay's callers do: the file is complete once flushed.
    auto flushed = co_await file->flush();
    if (count && !flushed) co_return std::unexpected(flushed.error());
  }
  auto ended = co_await destination.shutdown_write();  // lets the sink see the end
  if (count && !ended) co_return std::unexpected(ended.error());
  co_return count;
}

enum class Mode { Streamed, Chunked, Captured, Copy };

void BM_RelayBody(benchmark::State& state, Mode mode) {
  const std::uint64_t total = body_bytes();
  utils::Runtime runtime{utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 2}};
  TempFolder folder;
  if (mode == Mode::Captured && folder.path.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const http1::BodyCaptureSettings full_capture{.capture_full_body_enabled = true};
  for (auto _ : state) {
    // The file comes first: once the writer runs, only a relay drains it.
    std::optional<http1::CreatedBodyFile> created;
    http1::BodyCaptureState capture;
    if (mode == Mode::Captured) {
      created = http1::create_body_capture_file(folder.path);
      capture = http1::start_body_capture(full_capture, http1::BodyDirection::Response, total);
    }
    auto [client, relay_a] = loopback_pair(runtime.io_context());
    auto [relay_b, sink] = loopback_pair(runtime.io_context());
    std::uint64_t received = 0;
    std::thread client_thread(client_side, client.release(), total, mode == Mode::Chunked);
    std::thread sink_thread(sink_side, sink.release(), std::ref(received));
    std::uint64_t expected = total;
    if (mode == Mode::Copy) {
      plain_copy(relay_a.native_handle(), relay_b.native_handle());
      ::shutdown(relay_b.native_handle(), SHUT_WR);
    } else {
      auto a = utils::make_tcp_stream(std::move(relay_a));
      auto b = utils::make_tcp_stream(std::move(relay_b));
      const auto framing = mode == Mode::Chunked ? http1::BodyFraming::chunked() : http1::BodyFraming::fixed(total);
      auto count = utils::block_on(runtime, relay_and_end(framing, *a, *b, created ? &created->file : nullptr,
                                                          created ? &capture : nullptr));
      if (!count) state.SkipWithError("relay failed");
      if (mode == Mode::Chunked) expected = chunked_wire_bytes(total);
      if (created && capture.written_bytes != total) state.SkipWithError("capture incomplete");
      if (created) {
        std::error_code ignored;
        created->file = http1::BodyCaptureFile();
        std::filesystem::remove(folder.path / created->name, ignored);
      }
    }
    client_thread.join();
    sink_thread.join();
    if (received != expected) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  if (mode != Mode::Copy) state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK_CAPTURE(BM_RelayBody, copy, Mode::Copy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayBody, streamed, Mode::Streamed)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayBody, chunked, Mode::Chunked)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayBody, captured, Mode::Captured)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
