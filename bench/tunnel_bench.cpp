// Throughput of the byte tunnel over loopback TCP: a client thread writes the
// bytes, the tunnel relays them on one io_context thread, a sink thread reads
// them (client -> tunnel -> sink). BM_TunnelThroughput/copy is the same hop
// made by a plain blocking read/write loop with an 8 KiB buffer: what a relay
// costs with nothing of ours in it. Both report bytes per second.
//
// VANTREL_BENCH_TUNNEL_MIB sets the transfer per iteration (256 MiB unless set).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/tunnel.hpp"
#include "utils/stream.hpp"
#include "bench_sockets.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace net = vantrel::net;
namespace utils = vantrel::utils;

std::uint64_t transfer_bytes() { return vantrel::bench::transfer_bytes_from_env("VANTREL_BENCH_TUNNEL_MIB"); }

using vantrel::bench::loopback_pair;
using vantrel::bench::write_fully;

// Writes `total` bytes in 64 KiB pieces, half-closes, then waits for the far end.
void client_side(int fd, std::uint64_t total) {
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  while (total > 0) {
    const std::size_t n = total < chunk.size() ? static_cast<std::size_t>(total) : chunk.size();
    if (!write_fully(fd, chunk.data(), n)) break;
    total -= n;
  }
  ::shutdown(fd, SHUT_WR);
  std::uint8_t buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

// Reads to the end, then half-closes so that a tunnel's other direction ends too.
void sink_side(int fd, std::uint64_t& received) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// The baseline hop: one way, 8 KiB reads, blocking calls, nothing else.
void plain_copy(int from, int to) {
  vantrel::bench::plain_copy_pieces<net::kTunnelBufferSize>(from, to);
  ::shutdown(to, SHUT_WR);
}

enum class Relay { Tunnel, Copy };

void BM_TunnelThroughput(benchmark::State& state, Relay relay) {
  const std::uint64_t total = transfer_bytes();
  for (auto _ : state) {
    asio::io_context io(1);
    auto [client, relay_a] = loopback_pair(io);
    auto [relay_b, sink] = loopback_pair(io);
    std::uint64_t received = 0;
    std::thread client_thread(client_side, client.release(), total);
    std::thread sink_thread(sink_side, sink.release(), std::ref(received));
    if (relay == Relay::Tunnel) {
      auto a = utils::make_tcp_stream(std::move(relay_a));
      auto b = utils::make_tcp_stream(std::move(relay_b));
      bool ok = false;
      asio::co_spawn(io, net::tunnel_bidirectional(*a, *b),
                     [&ok](std::exception_ptr e, const utils::Result<net::TunnelCounts>& r) { ok = !e && r; });
      io.run();
      if (!ok) state.SkipWithError("tunnel failed");
    } else {
      plain_copy(relay_a.native_handle(), relay_b.native_handle());
      ::shutdown(relay_a.native_handle(), SHUT_WR);  // the client waits for the end
    }
    client_thread.join();
    sink_thread.join();
    if (received != total) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

BENCHMARK_CAPTURE(BM_TunnelThroughput, tunnel, Relay::Tunnel)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TunnelThroughput, copy, Relay::Copy)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
