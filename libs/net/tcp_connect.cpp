#include "net/tcp_connect.hpp"

#include <memory>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Watch {
  tcp::socket* socket;
  bool fired = false;
};

// Runs on a strand of its own: the timer's handler and the connect's
// completion never overlap, and the handler sees the socket only while the
// connect is pending.
asio::awaitable<ConnectOutcome> connect_on_strand(tcp::socket& socket, tcp::endpoint to,
                                                  std::chrono::steady_clock::time_point deadline) {
  auto strand = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(Watch{&socket});
  asio::steady_timer timer(strand, deadline);
  timer.async_wait(asio::bind_executor(strand, [watch](const boost::system::error_code& ec) {
    if (ec || watch->socket == nullptr) return;
    watch->fired = true;
    boost::system::error_code ignored;
    watch->socket->cancel(ignored);
  }));
  ConnectOutcome out;
  co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, out.error));
  watch->socket = nullptr;
  out.timed_out = watch->fired;
  timer.cancel();
  co_return out;
}

}  // namespace

asio::awaitable<ConnectOutcome> connect_tcp(tcp::socket& socket, const tcp::endpoint& to,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    ConnectOutcome out;
    co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, out.error));
    co_return out;
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, connect_on_strand(socket, to, *deadline), asio::use_awaitable);
}

}  // namespace vantrel::net
