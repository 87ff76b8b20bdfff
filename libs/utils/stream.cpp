// The EngineStream defaults and plain TCP.
#include "utils/stream.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "utils/io_error.hpp"

namespace vantrel::utils {

namespace asio = boost::asio;
using boost::system::error_code;

Awaitable<Result<void>> EngineStream::do_read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await read_some(buf);
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) co_return fail(early_eof());
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

Awaitable<Result<void>> EngineStream::do_flush() { co_return Result<void>{}; }

Awaitable<Result<std::size_t>> EngineStream::do_peek(std::span<std::uint8_t>) {
  co_return fail(ProxyError::io("peek is not supported on this stream"));
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Set once here so that a reader and a writer starting at the same moment on
  // two threads never both update the socket's internal mode flags.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  // Messages go out as the engines write them: a head written before its body
  // must not wait for the peer's delayed acknowledgement.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() noexcept {
  if (!socket_.is_open()) return;
  error_code ignored;
  // The FIN goes out during this call. A bare close may leave the kernel's
  // release of the socket, and with it the FIN, pending behind another I/O
  // thread's idle epoll_wait, so the peer would wait for some unrelated event.
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  socket_.close(ignored);
}

bool TcpStream::may_skip_the_wait() noexcept {
  if (++direct_streak_ <= kDirectStreak) return true;
  direct_streak_ = 0;
  return false;
}

Awaitable<Result<std::size_t>> TcpStream::do_read_some(std::span<std::uint8_t> buf) {
  if (buf.empty() || read_eof_) co_return 0;
  error_code ec;
  // Bytes already waiting are taken at once: an awaited read per piece costs a
  // trip through the scheduler and an epoll_wait.
  if (may_skip_the_wait()) {
    const std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      if (ec == asio::error::eof) {
        read_eof_ = true;
        co_return 0;
      }
      if (ec) co_return fail(io_error(ec));
      co_return n;
    }
    ec.clear();
  }
  const std::size_t n =
      co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) {
    read_eof_ = true;
    co_return 0;
  }
  if (ec) co_return fail(io_error(ec));
  co_return n;
}

Awaitable<Result<void>> TcpStream::do_read_exact(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return Result<void>{};
  if (read_eof_) co_return fail(early_eof());
  error_code ec;
  co_await asio::async_read(socket_, asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) {
    read_eof_ = true;
    co_return fail(early_eof());
  }
  if (ec) co_return fail(io_error(ec));
  co_return Result<void>{};
}

Awaitable<Result<void>> TcpStream::do_write_all(std::span<const std::uint8_t> data) {
  error_code ec;
  // What the kernel takes at once goes without a wait; only the rest is awaited.
  if (!data.empty() && may_skip_the_wait()) {
    const std::size_t taken = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      if (ec) co_return fail(io_error(ec));
      data = data.subspan(taken);
      if (data.empty()) co_return Result<void>{};
    }
    ec.clear();
  }
  const std::size_t n = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  if (n != data.size()) co_return fail(errno_error(EPIPE));
  co_return Result<void>{};
}

Awaitable<Result<void>> TcpStream::do_shutdown_write() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(io_error(ec));
  co_return Result<void>{};
}

Awaitable<Result<std::size_t>> TcpStream::do_peek(std::span<std::uint8_t> buf) {
  if (buf.empty() || read_eof_) co_return 0;
  error_code ec;
  // The reactor waits for readability, then receives with MSG_PEEK.
  const std::size_t n = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()),
                                                       asio::socket_base::message_peek,
                                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) {
    read_eof_ = true;
    co_return 0;
  }
  if (ec) co_return fail(io_error(ec));
  co_return n;
}

std::optional<Result<std::size_t>> TcpStream::do_try_peek(std::span<std::uint8_t> buf) {
  if (buf.empty() || read_eof_) return Result<std::size_t>(0);
  error_code ec;
  // The socket is non-blocking: nothing waiting is would_block, not a wait.
  const std::size_t n =
      socket_.receive(asio::buffer(buf.data(), buf.size()), asio::socket_base::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec == asio::error::eof) {
    read_eof_ = true;
    return Result<std::size_t>(0);
  }
  if (ec) return Result<std::size_t>(fail(io_error(ec)));
  return Result<std::size_t>(n);
}

BoxedStream make_tcp_stream(asio::ip::tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

}  // namespace vantrel::utils
