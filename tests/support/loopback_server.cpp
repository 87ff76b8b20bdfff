#include "support/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackServer::LoopbackServer(Handler handler)
    : handler_(std::move(handler)), io_(std::make_unique<asio::io_context>(1)) {
  acceptor_ = std::make_unique<tcp::acceptor>(*io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(*io_, accept_loop(), asio::detached);
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

LoopbackServer::~LoopbackServer() {
  io_->stop();
  thread_.join();
  // Destroying the io_context destroys the abandoned connection coroutines,
  // while the handler they may refer to is still alive.
  acceptor_.reset();
  io_.reset();
}

asio::awaitable<void> LoopbackServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed, or a test machine out of descriptors
    // A handler that throws only ends its own connection.
    asio::co_spawn(*io_, handler_(std::move(socket)), [](const std::exception_ptr&) {});
  }
}

}  // namespace vantrel::test
