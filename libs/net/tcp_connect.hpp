// A TCP connect with a deadline. Asio's connect does not answer per-operation
// cancellation, so a time limit raced against it would wait for the kernel to
// give up (minutes); here a timer cancels the socket itself.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantrel::net {

struct ConnectOutcome {
  boost::system::error_code error;
  bool timed_out = false;
};

// Connects `socket` (closed or open) to `to`. Without a deadline it waits as
// long as the connect takes.
boost::asio::awaitable<ConnectOutcome> connect_tcp(boost::asio::ip::tcp::socket& socket,
                                                   const boost::asio::ip::tcp::endpoint& to,
                                                   std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vantrel::net
