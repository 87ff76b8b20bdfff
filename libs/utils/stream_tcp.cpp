// Plain TCP with a deadline.
#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>

#include "utils/admission.hpp"
#include "utils/io_error.hpp"
#include "utils/stream.hpp"

namespace vantrel::utils {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// The unwritten rest of a gather write, handed to writev a window at a time.
class GatherCursor {
 public:
  static constexpr std::size_t kWindow = 16;

  explicit GatherCursor(std::span<const asio::const_buffer> pieces) : pieces_(pieces) { skip_empty(); }

  bool done() const noexcept { return index_ == pieces_.size(); }
  // The next pieces, the first one less what was already written.
  std::span<const asio::const_buffer> window() noexcept {
    const std::size_t n = std::min(kWindow, pieces_.size() - index_);
    for (std::size_t i = 0; i < n; ++i) window_[i] = pieces_[index_ + i];
    window_[0] += offset_;
    return {window_.data(), n};
  }
  void consume(std::size_t n) noexcept {
    while (n != 0 && !done()) {
      const std::size_t left = pieces_[index_].size() - offset_;
      if (n < left) {
        offset_ += n;
        return;
      }
      n -= left;
      ++index_;
      offset_ = 0;
      skip_empty();
    }
    skip_empty();
  }

 private:
  void skip_empty() noexcept {
    while (index_ < pieces_.size() && pieces_[index_].size() == offset_) {
      ++index_;
      offset_ = 0;
    }
  }

  std::span<const asio::const_buffer> pieces_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::array<asio::const_buffer, kWindow> window_;
};

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), deadline_(this, &TcpStream::cancel_pending) {
  set_options();
}

TcpStream::TcpStream(executor_type ex) : socket_(std::move(ex)), deadline_(this, &TcpStream::cancel_pending) {}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : EngineStream(std::move(other)),
      socket_(std::move(other.socket_)),
      deadline_(std::move(other.deadline_), this),
      read_eof_(other.read_eof_),
      reading_stopped_(other.reading_stopped_),
      ref_(std::move(other.ref_)),
      admission_(std::move(other.admission_)),
      direct_streak_(other.direct_streak_),
      answer_awaited_(other.answer_awaited_) {
  if (ref_) ref_->stream = this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::set_options() noexcept {
  // Set once here so that a reader and a writer starting at the same moment on
  // two threads never both update the socket's internal mode flags.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  // Messages go out as the engines write them: a head written before its body
  // must not wait for the peer's delayed acknowledgement.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void TcpStream::cancel_pending(void* self) noexcept {
  error_code ignored;
  static_cast<TcpStream*>(self)->socket_.cancel(ignored);
}

ProxyError TcpStream::failure(const error_code& ec) const {
  return deadline_.expired() ? deadline_passed() : io_error(ec);
}

const std::shared_ptr<TcpStreamRef>& TcpStream::reference() {
  if (!ref_) ref_ = std::make_shared<TcpStreamRef>(TcpStreamRef{this});
  return ref_;
}

void TcpStream::stop_reading() noexcept {
  if (reading_stopped_ || !socket_.is_open()) return;
  reading_stopped_ = true;
  read_eof_ = true;
  // Wakes a read that waits now, whichever layer started it, as the peer's end would.
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_receive, ignored);
}

void TcpStream::cut() noexcept {
  if (!socket_.is_open()) return;
  read_eof_ = true;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.cancel(ignored);
}

void TcpStream::close() noexcept { close_socket(false); }

void TcpStream::close_finished() noexcept { close_socket(true); }

void TcpStream::close_socket(bool reset) noexcept {
  if (ref_) ref_->stream = nullptr;
  if (admission_) admission_->socket_closing();
  if (!socket_.is_open()) return;
  const auto hold = deadline_.hold_off();
  error_code ignored;
  if (reset) {
    // A zero linger time: the close sends the reset and frees the socket at once.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    // The FIN goes out during this call. A bare close may leave the kernel's
    // release of the socket, and with it the FIN, pending behind another I/O
    // thread's idle epoll_wait, so the peer would wait for some unrelated event.
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  socket_.close(ignored);
}

bool TcpStream::may_skip_the_wait() noexcept {
  if (++direct_streak_ <= kDirectStreak) return true;
  direct_streak_ = 0;
  return false;
}

Awaitable<Result<void>> TcpStream::connect(const asio::ip::tcp::endpoint& to, std::optional<Clock::time_point> by) {
  if (by && Clock::now() >= *by) co_return fail(deadline_passed());
  if (deadline_.expired()) co_return fail(failure({}));
  error_code ec;
  if (!socket_.is_open()) {
    socket_.open(to.protocol(), ec);
    if (ec) co_return fail(io_error(ec));
  }
  // The modes are set before the connect, once: asio's own connect would set
  // the non-blocking mode again and ask poll() and SO_ERROR for its outcome.
  set_options();
  const int fd = socket_.native_handle();
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) co_return Result<void>{};
  if (errno != EINPROGRESS && errno != EINTR) co_return fail(io_error(error_code(errno, asio::error::get_system_category())));
  // A loopback handshake is done by the time connect() returns: one look
  // without waiting answers it, and the reactor is never asked.
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) == 1 && ready.revents == POLLOUT) co_return Result<void>{};
  if ((ready.revents & (POLLERR | POLLHUP)) == 0) {
    if (by) deadline_.expires_at(socket_.get_executor(), *by);
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto start = [this](auto handler) {
      const StreamDeadline::Watch watch = deadline_.watch();
      socket_.async_wait(asio::socket_base::wait_write, std::move(handler));
      watch.cancel_if_expired();
    };
    co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(start), token);
    std::optional<ProxyError> waited;
    if (ec) waited = failure(ec);
    if (by) deadline_.expires_never();
    if (waited) co_return fail(std::move(*waited));
  }
  int error = 0;
  socklen_t size = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) co_return fail(failure(error_code(error, asio::error::get_system_category())));
  co_return Result<void>{};
}

Awaitable<Result<void>> TcpStream::wait_readable() {
  if (deadline_.expired()) co_return fail(failure({}));
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto start = [this](auto handler) {
    const StreamDeadline::Watch watch = deadline_.watch();
    socket_.async_wait(asio::socket_base::wait_read, std::move(handler));
    watch.cancel_if_expired();
  };
  co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(start), token);
  if (ec) co_return fail(failure(ec));
  co_return Result<void>{};
}

Awaitable<Result<std::size_t>> TcpStream::do_read_some(std::span<std::uint8_t> buf) {
  if (buf.empty() || read_eof_) co_return 0;
  if (deadline_.expired()) co_return fail(failure({}));
  error_code ec;
  // Bytes already waiting are taken at once: an awaited read per piece costs a
  // trip through the scheduler and an epoll_wait.
  const bool answer_awaited = std::exchange(answer_awaited_, false);
  if (!answer_awaited && may_skip_the_wait()) {
    const std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!would_block(ec)) {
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
      co_await async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) {
    read_eof_ = true;
    co_return 0;
  }
  if (ec) co_return fail(failure(ec));
  co_return n;
}

Awaitable<Result<void>> TcpStream::do_write_all(std::span<const std::uint8_t> data) {
  const asio::const_buffer piece(data.data(), data.size());
  co_return co_await do_write_all_gather(std::span(&piece, 1));
}

Awaitable<Result<void>> TcpStream::do_write_all_gather(std::span<const asio::const_buffer> pieces) {
  GatherCursor rest(pieces);
  if (rest.done()) co_return Result<void>{};
  if (deadline_.expired()) co_return fail(failure({}));
  answer_awaited_ = true;
  error_code ec;
  // What the kernel takes at once goes without a wait; only the rest is awaited.
  if (may_skip_the_wait()) {
    const std::size_t taken = socket_.write_some(rest.window(), ec);
    if (!would_block(ec)) {
      if (ec) co_return fail(io_error(ec));
      rest.consume(taken);
    }
    ec.clear();
  }
  while (!rest.done()) {
    const std::size_t n = co_await async_write_some(rest.window(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(failure(ec));
    rest.consume(n);
  }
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
  if (deadline_.expired()) co_return fail(failure({}));
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // The reactor waits for readability, then receives with MSG_PEEK.
  auto start = [this, buf](auto handler) {
    const StreamDeadline::Watch watch = deadline_.watch();
    socket_.async_receive(asio::buffer(buf.data(), buf.size()), asio::socket_base::message_peek, std::move(handler));
    watch.cancel_if_expired();
  };
  const std::size_t n =
      co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(std::move(start), token);
  if (ec == asio::error::eof) {
    read_eof_ = true;
    co_return 0;
  }
  if (ec) co_return fail(failure(ec));
  co_return n;
}

std::optional<Result<std::size_t>> TcpStream::do_try_peek(std::span<std::uint8_t> buf) {
  if (buf.empty() || read_eof_) return Result<std::size_t>(0);
  if (deadline_.expired()) return Result<std::size_t>(fail(failure({})));
  error_code ec;
  // The socket is non-blocking: nothing waiting is would_block, not a wait.
  const std::size_t n =
      socket_.receive(asio::buffer(buf.data(), buf.size()), asio::socket_base::message_peek, ec);
  if (would_block(ec)) return std::nullopt;
  if (ec == asio::error::eof) {
    read_eof_ = true;
    return Result<std::size_t>(0);
  }
  if (ec) return Result<std::size_t>(fail(io_error(ec)));
  return Result<std::size_t>(n);
}

void TcpStream::do_start_read_some(std::span<std::uint8_t> buf, detail::LayerOp& op) {
  if (buf.empty() || read_eof_) return op.complete(0);
  if (deadline_.expired()) return op.complete(fail(failure({})));
  async_read_some(asio::buffer(buf.data(), buf.size()),
                  asio::bind_cancellation_slot(op.slot, [this, &op](const error_code& ec, std::size_t n) {
                    if (ec == asio::error::eof) {
                      read_eof_ = true;
                      return op.complete(0);
                    }
                    if (ec) return op.complete(fail(failure(ec)));
                    op.complete(n);
                  }));
}

void TcpStream::do_start_write_all(std::span<const std::uint8_t> data, detail::LayerOp& op) {
  if (deadline_.expired()) return op.complete(fail(failure({})));
  asio::async_write(*this, asio::buffer(data.data(), data.size()),
                    asio::bind_cancellation_slot(op.slot, [this, &op](const error_code& ec, std::size_t n) {
                      if (ec) return op.complete(fail(failure(ec)));
                      op.complete(n);
                    }));
}

BoxedStream make_tcp_stream(asio::ip::tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

}  // namespace vantrel::utils
