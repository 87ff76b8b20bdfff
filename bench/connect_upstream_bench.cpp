// What connect_upstream adds over a bare TCP connect to a loopback origin: the
// target split, the DNS decision, the literal check, the time-limit timer and
// the records. Both cases connect to the same accepting listener and reset the
// connection (no TIME_WAIT pile-up), one connect per iteration.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocols/engines/shared/connection.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace shared = vantrel::protocols::shared;

asio::awaitable<void> accept_forever(tcp::acceptor& acceptor) {
  while (true) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

void reset(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Loopback() {
    acceptor.listen(1024);
    asio::co_spawn(io, accept_forever(acceptor), asio::detached);
  }
  // Runs one task to completion on this thread.
  template <class Task>
  bool run(Task task) {
    bool ok = false;
    asio::co_spawn(io, std::move(task), [&ok](std::exception_ptr e, bool r) { ok = !e && r; });
    while (!ok && io.run_one() > 0) {
    }
    return ok;
  }
};

asio::awaitable<bool> raw_connect(asio::io_context& io, tcp::endpoint to) {
  tcp::socket s(io);
  boost::system::error_code ec;
  co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  reset(s);
  co_return !ec;
}

asio::awaitable<bool> upstream_connect(const std::string& target) {
  static const std::optional<std::string> no_rule;
  auto c = co_await shared::connect_upstream(target, nullptr, nullptr, no_rule, shared::UpstreamTimeouts{});
  if (!c) co_return false;
  reset(c->stream->socket());
  co_return true;
}

void BM_ConnectUpstream_raw_tcp(benchmark::State& state) {
  Loopback lb;
  const auto to = lb.acceptor.local_endpoint();
  for (auto _ : state) {
    if (!lb.run(raw_connect(lb.io, to))) state.SkipWithError("connect failed");
  }
}
BENCHMARK(BM_ConnectUpstream_raw_tcp)->Name("BM_ConnectUpstream/raw_tcp")->UseRealTime();

void BM_ConnectUpstream_direct(benchmark::State& state) {
  Loopback lb;
  const std::string target = "127.0.0.1:" + std::to_string(lb.acceptor.local_endpoint().port());
  for (auto _ : state) {
    if (!lb.run(upstream_connect(target))) state.SkipWithError("connect_upstream failed");
  }
}
BENCHMARK(BM_ConnectUpstream_direct)->Name("BM_ConnectUpstream/direct")->UseRealTime();

}  // namespace
