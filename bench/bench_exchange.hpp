// Plain recorded exchanges through the HTTP/1 engine, in process, for the
// benchmarks that need real ones: a keep-alive loopback origin of our own that
// answers every request head with one fixed reply, the engine serving client
// connections as the accept loop does (each pinned to the next io thread,
// recorded through the given recorder), and a blocking loopback client.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/config.hpp"
#include "core/proxy_context.hpp"
#include "core/recorder/session_hooks.hpp"
#include "protocols/engines/http1/engine.hpp"
#include "rules/bypass.hpp"
#include "utils/runtime.hpp"
#include "utils/stream.hpp"

namespace vantrel::bench {

namespace exchange_detail {
namespace asio = boost::asio;
}  // namespace exchange_detail

using tcp = boost::asio::ip::tcp;
using Executor = boost::asio::io_context::executor_type;

// A keep-alive origin connection: answers every request head with `reply`.
inline boost::asio::awaitable<void> serve_origin_connection(tcp::socket socket, std::string_view reply) {
  namespace asio = exchange_detail::asio;
  std::string in;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    in.append(buf, n);
    for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
      in.erase(0, end + 4);
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
}

// Connections run on the runtime's executor, not on their listener's strand.
// `reply` must outlive the listener.
inline boost::asio::awaitable<void> origin_loop(tcp::acceptor& acceptor, Executor ex, std::string_view reply) {
  namespace asio = exchange_detail::asio;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ex, serve_origin_connection(std::move(socket), reply), asio::detached);
  }
}

// One client connection served by the engine as the accept loop would: the
// connection recorded, the engine run, the connection closed. Bodies up to
// `body_threshold` bytes are captured (the program's settings capture up to
// core::kDefaultBodyThresholdBytes; 0 captures none).
inline boost::asio::awaitable<void> serve_proxy_connection(tcp::socket socket,
                                                           std::shared_ptr<core::SessionHooks> hooks,
                                                           std::uint64_t body_threshold) {
  const metrics::Timing timing{};
  core::ConnectionAcceptInfo accepted{"TCP", "HTTP/1.1", core::SocketAddr{"127.0.0.1", 50000},
                                      core::SocketAddr{"127.0.0.1", 8080}};
  std::string id = co_await hooks->on_connection_accepted(std::move(accepted), timing);
  core::ProxyContext context;
  context.connection.connection_id = id;
  context.connection.client_addr = core::SocketAddr{"127.0.0.1", 50000};
  context.connection.stream = utils::make_tcp_stream(std::move(socket));
  context.routing.bypass_mode = rules::BypassState::make();
  context.routing.downstream_mode = rules::BypassState::make();
  context.routing.local_destinations_allowed = true;
  context.routing.request_body_threshold_bytes = body_threshold;
  context.routing.response_body_threshold_bytes = body_threshold;
  context.hooks.hooks = hooks;
  (void)co_await protocols::http1::Http1Engine::handle_connection(context);
  co_await hooks->on_connection_closed(id, core::CloseReason{core::close_reason::Normal{}});
}

// As the program's accept loop does: each connection pinned to the next io thread.
inline boost::asio::awaitable<void> proxy_loop(tcp::acceptor& acceptor, utils::Runtime& runtime,
                                               std::shared_ptr<core::SessionHooks> hooks,
                                               std::uint64_t body_threshold) {
  namespace asio = exchange_detail::asio;
  for (;;) {
    const Executor ex = runtime.next_executor();
    auto [ec, socket] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ex, serve_proxy_connection(std::move(socket), hooks, body_threshold), asio::detached);
  }
}

// A blocking client socket connected to `at` (5 s receive limit), or -1.
inline int connect_to(const tcp::endpoint& at) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its whole answer (a head, then Content-Length
// bytes); true for a 200.
inline bool one_exchange(int fd, std::string_view request, std::string& in) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  in.clear();
  char buf[4096];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    if (want == std::string::npos) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto length = in.find("Content-Length: ");
      if (length == std::string::npos || length > end) return false;
      want = end + 4 + std::strtoul(in.c_str() + length + 16, nullptr, 10);
    }
  }
  return in.starts_with("HTTP/1.1 200 ");
}

// The listeners of one run, each on a strand of its own so it can be closed
// from the bench thread; closing them ends their loops.
class Listeners {
 public:
  explicit Listeners(utils::Runtime& runtime) : runtime_(runtime) {}
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  ~Listeners() {
    for (auto& l : listeners_) {
      boost::asio::post(l->strand, [&acceptor = l->acceptor] { acceptor.close(); });
      l->done.wait();
    }
  }
  template <class Loop>
  tcp::endpoint add(Loop loop) {
    auto strand = boost::asio::make_strand(runtime_.executor());
    auto& l = *listeners_.emplace_back(std::make_unique<Listener>(
        strand, tcp::acceptor(strand, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))));
    l.done = boost::asio::co_spawn(strand, loop(l.acceptor, runtime_), boost::asio::use_future);
    return l.acceptor.local_endpoint();
  }

 private:
  struct Listener {
    Listener(boost::asio::strand<Executor> s, tcp::acceptor a) : strand(std::move(s)), acceptor(std::move(a)) {}
    boost::asio::strand<Executor> strand;
    tcp::acceptor acceptor;
    std::future<void> done;
  };
  utils::Runtime& runtime_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

// The origin, answering `reply` (which must outlive `listeners`).
inline tcp::endpoint add_origin(Listeners& listeners, std::string_view reply) {
  return listeners.add([reply](tcp::acceptor& a, utils::Runtime& rt) { return origin_loop(a, rt.executor(), reply); });
}

inline tcp::endpoint add_proxy(Listeners& listeners, std::shared_ptr<core::SessionHooks> hooks,
                               std::uint64_t body_threshold = 0) {
  return listeners.add([hooks = std::move(hooks), body_threshold](tcp::acceptor& a, utils::Runtime& rt) {
    return proxy_loop(a, rt, hooks, body_threshold);
  });
}

}  // namespace vantrel::bench
