// HTTP/2 streams read beside streams nobody reads: our client and server
// sessions over an in-memory connection, the server answering every stream
// with 256 KiB. Each iteration opens 50 streams that are read to their end
// and `unread` streams that are never read, and stops when the 50 are done.
// BM_H2ReadStreams/unread:0 is the baseline of the same run: the unread
// streams hold their own windows only, so the 50 go as fast beside them.
// Reports the bytes of the 50 read streams per second.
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
constexpr std::size_t kBodySize = 256 * 1024;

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

asio::awaitable<void> read_whole(std::shared_ptr<h2::H2Stream> stream, std::uint64_t& bytes, int& done,
                                 asio::steady_timer& all_done) {
  if (co_await stream->read_head()) {
    std::vector<std::uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0) break;
      bytes += *n;
    }
  }
  if (++done == kReadStreams) all_done.cancel();
}

// One connection: the streams opened, the 50 read to their end, then both
// sessions closed. Every task of it has ended when io.run() returns.
asio::awaitable<void> round(int unread, const std::vector<std::uint8_t>& body, std::uint64_t& bytes, bool& failed) {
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
  int done = 0;
  asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
  for (int i = 0; i < kReadStreams + unread; ++i) {
    auto opened = client->open(get, true);
    if (!opened) {
      failed = true;
      break;
    }
    if (i % 2 == 1 && static_cast<int>(parked.size()) < unread) {
      parked.push_back(std::move(*opened));
    } else {
      asio::co_spawn(ex, read_whole(std::move(*opened), bytes, done, all_done), asio::detached);
    }
  }
  if (!failed && done < kReadStreams) {
    boost::system::error_code ended;
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ended));
  }
  parked.clear();
  client->close();
  server->close();
}

void BM_H2ReadStreams(benchmark::State& state) {
  const int unread = static_cast<int>(state.range(0));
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
