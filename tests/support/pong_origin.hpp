// A raw TCP destination on a test's own io_context, for tunnel tests: reads
// each connection to its end, answers "pong:" and what it read, and closes its
// sending side. As an HTTP proxy it first answers the CONNECT head and then
// plays the destination itself, answering "proxy:" instead; with a banner it
// speaks first, as SSH and SMTP servers do.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vantrel::test {

class PongOrigin {
 public:
  PongOrigin(boost::asio::io_context& io, const char* address, bool proxy = false, std::string banner = "")
      : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0)) {
    boost::asio::co_spawn(io, accept_loop(acceptor_, accepted_, proxy, std::move(banner)), boost::asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return *accepted_; }

 private:
  using tcp = boost::asio::ip::tcp;

  static boost::asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<int> accepted, bool proxy,
                                                  std::string banner) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++*accepted;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), proxy, banner), asio::detached);
    }
  }
  static boost::asio::awaitable<void> serve(tcp::socket s, bool proxy, std::string banner) {
    namespace asio = boost::asio;
    if (!banner.empty()) co_await asio::async_write(s, asio::buffer(banner), asio::as_tuple(asio::use_awaitable));
    std::string got;
    char buf[4096];
    bool head_pending = proxy;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.append(buf, n);
      if (ec) break;
      if (head_pending && got.find("\r\n\r\n") != std::string::npos) {
        const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        got.erase(0, got.find("\r\n\r\n") + 4);
        head_pending = false;
      }
    }
    const std::string answer = (proxy ? "proxy:" : "pong:") + got;
    co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<int> accepted_ = std::make_shared<int>(0);
};

}  // namespace vantrel::test
