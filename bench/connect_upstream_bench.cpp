// What connect_upstream adds over a bare TCP connect to a loopback origin: the
// target split, the DNS decision, the literal check, the time-limit timer and
// the records; and, for a name, the trip through a resolver that answers at
// once (the cost of the interface, not of a name server). Both cases connect to the same accepting listener and reset the
// connection (no TIME_WAIT pile-up), one connect per iteration.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/upstream_connect.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace net = vantrel::net;
namespace dns = vantrel::dns;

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

// Every name is the loopback address.
class LoopbackResolver final : public dns::Resolver {
 public:
  vantrel::utils::Awaitable<vantrel::utils::Result<dns::Addresses>> lookup(const vantrel::utils::Host&,
                                                                           std::uint16_t port,
                                                                           std::chrono::milliseconds) override {
    co_return dns::Addresses{tcp::endpoint(asio::ip::address_v4::loopback(), port)};
  }
};

asio::awaitable<bool> upstream_connect(const std::string& target, dns::Resolver* resolver) {
  static const std::optional<std::string> no_rule;
  auto c = co_await net::connect_upstream(target, nullptr, nullptr, no_rule, net::UpstreamTimeouts{},
                                          net::DestinationPolicy::AllowLocal, resolver);
  if (!c) co_return false;
  reset(*c->stream->tcp_socket());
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
    if (!lb.run(upstream_connect(target, nullptr))) state.SkipWithError("connect_upstream failed");
  }
}
BENCHMARK(BM_ConnectUpstream_direct)->Name("BM_ConnectUpstream/direct")->UseRealTime();

void BM_ConnectUpstream_named(benchmark::State& state) {
  Loopback lb;
  LoopbackResolver resolver;
  const std::string target = "origin.test:" + std::to_string(lb.acceptor.local_endpoint().port());
  for (auto _ : state) {
    if (!lb.run(upstream_connect(target, &resolver))) state.SkipWithError("connect_upstream failed");
  }
}
BENCHMARK(BM_ConnectUpstream_named)->Name("BM_ConnectUpstream/named")->UseRealTime();

}  // namespace
