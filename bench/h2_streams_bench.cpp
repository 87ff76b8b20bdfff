// HTTP/2 streams read beside streams nobody reads: our client and server
// sessions over an in-memory connection with their default windows (1 MiB a
// stream, 16 MiB the connection), the server answering every stream with
// 1 MiB, so 50 unread streams hold 50 MiB, far past the connection window.
// Each iteration opens 100 streams and stops when the 50 even ones are read
// to their end. BM_H2ReadStreams/unread:0 is the baseline of the same run:
// the odd streams are read too, so the same bytes cross. With /unread:50 the
// odd streams are never read: they hold their own windows only, and the even
// ones go as fast beside them. Reports the bytes of the 50 even streams per
// second. Each iteration is a new connection whose buffers the allocator
// hands back to the system at its end; setting
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824 keeps them, as the
// running program does, and leaves only what the sessions cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocols/engines/http2/session.hpp"
#include "utils/stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace h2 = vantrel::protocols::http2;
namespace utils = vantrel::utils;

constexpr int kReadStreams = 50;
constexpr std::size_t kBodySize = 1 << 20;  // the stream window: an unread stream holds all of it

asio::awaitable<void> answer(std::shared_ptr<h2::H2Stream> stream, const std::vector<std::uint8_t>& body) {
  const h2::H2Fields ok{{":status", "200"}};
  if (!co_await stream->send_head(ok, false)) co_return;
  (void)co_await stream->write(body, true);
}

asio::awaitable<void> serve(std::shared_ptr<h2::H2Session> server, const std::vector<std::uint8_t>& body) {
  for (;;) {
    auto accepted = co_await server->accept();
    if (!accepted || !*accepted) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, answer(std::move(*accepted), body), asio::detached);
  }
}

asio::awaitable<void> run(std::shared_ptr<h2::H2Session> session) { (void)co_await session->run(); }

// What a group of streams read; shared with its readers, which may outlive
// the round (the other streams of the baseline are still reading at its end).
struct Tally {
  explicit Tally(const asio::any_io_executor& ex) : all_done(ex, asio::steady_timer::time_point::max()) {}
  std::uint64_t bytes = 0;
  int done = 0;
  asio::steady_timer all_done;  // cancelled once kReadStreams are done
};

asio::awaitable<void> read_whole(std::shared_ptr<h2::H2Stream> stream, std::shared_ptr<Tally> tally) {
  if (co_await stream->read_head()) {
    std::vector<std::uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0) break;
      tally->bytes += *n;
    }
  }
  if (++tally->done == kReadStreams) tally->all_done.cancel();
}

// One connection: 100 streams opened, the even ones read to their end (the
// odd ones too, or never), then both sessions closed. Every task of it has
// ended when io.run() returns.
asio::awaitable<void> round(bool unread, const std::vector<std::uint8_t>& body, std::uint64_t& bytes, bool& failed) {
  const auto ex = co_await asio::this_coro::executor;
  auto [a, b] = utils::make_duplex(ex, 256 * 1024);
  auto server = h2::H2Session::server(std::move(a));
  auto client = h2::H2Session::client(std::move(b));
  auto shaken = [](std::shared_ptr<h2::H2Session> s, std::shared_ptr<h2::H2Session> c)
      -> asio::awaitable<std::tuple<utils::Result<void>, utils::Result<void>>> {
    co_return co_await (s->handshake() && c->handshake());
  };
  auto [server_ok, client_ok] = co_await shaken(server, client);
  if (!server_ok || !client_ok) {
    failed = true;
    co_return;
  }
  asio::co_spawn(ex, run(server), asio::detached);
  asio::co_spawn(ex, run(client), asio::detached);
  asio::co_spawn(ex, serve(server, body), asio::detached);
  const h2::H2Fields get{{":method", "GET"}, {":scheme", "https"}, {":authority", "bench.test"}, {":path", "/"}};
  std::vector<std::shared_ptr<h2::H2Stream>> parked;
  auto measured = std::make_shared<Tally>(ex);
  auto others = std::make_shared<Tally>(ex);
  for (int i = 0; i < 2 * kReadStreams; ++i) {
    auto opened = client->open(get, true);
    if (!opened) {
      failed = true;
      break;
    }
    if (i % 2 == 0) {
      asio::co_spawn(ex, read_whole(std::move(*opened), measured), asio::detached);
    } else if (unread) {
      parked.push_back(std::move(*opened));
    } else {
      asio::co_spawn(ex, read_whole(std::move(*opened), others), asio::detached);
    }
  }
  if (!failed && measured->done < kReadStreams) {
    boost::system::error_code ended;
    co_await measured->all_done.async_wait(asio::redirect_error(asio::use_awaitable, ended));
  }
  bytes = measured->bytes;
  parked.clear();
  client->close();
  server->close();
}

void BM_H2ReadStreams(benchmark::State& state) {
  const bool unread = state.range(0) != 0;
  const std::vector<std::uint8_t> body(kBodySize, 0x5a);
  std::uint64_t total = 0;
  for (auto _ : state) {
    asio::io_context io;
    std::uint64_t bytes = 0;
    bool failed = false;
    asio::co_spawn(io, round(unread, body, bytes, failed), asio::detached);
    io.run();
    if (failed || bytes != kReadStreams * kBodySize) {
      state.SkipWithError("the read streams did not get their bodies");
      return;
    }
    total += bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK(BM_H2ReadStreams)->ArgName("unread")->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
