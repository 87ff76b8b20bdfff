// The in-memory duplex: two ends sharing one core of two bounded pipes. Every
// state change happens under the core's mutex (never held across a suspension);
// completions are posted to the waiting operation's own executor.
#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/io_error.hpp"
#include "utils/stream.hpp"

namespace vantrel::utils {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// A read or write waiting for the other end.
struct Parked {
  asio::mutable_buffer buf;
  bool peek = false;
  std::uint64_t id = 0;
  DuplexOp* op = nullptr;

  explicit operator bool() const noexcept { return op != nullptr; }
};

// One direction: bytes written by one end, read by the other.
struct Pipe {
  std::vector<std::uint8_t> ring;  // allocated once, never grows
  std::size_t head = 0;
  std::size_t size = 0;
  bool eof = false;          // the writing end half-closed or closed
  bool reader_gone = false;  // the reading end closed
  Parked reader;
  Parked writer;
};

struct DuplexCore {
  explicit DuplexCore(std::size_t capacity) {
    for (Pipe& p : pipes) p.ring.resize(capacity);
  }
  ~DuplexCore() {
    // Closing the ends completes what waits; this only covers a core dropped
    // some other way.
    for (Pipe& p : pipes) {
      if (p.reader) p.reader.op->destroy();
      if (p.writer) p.writer.op->destroy();
    }
  }
  std::mutex mutex;
  Pipe pipes[2];  // pipes[s] carries what end s writes
  bool closed[2] = {false, false};
  std::uint64_t next_id = 1;
};

}  // namespace detail

namespace {

using detail::DuplexCore;
using detail::DuplexOp;
using detail::Parked;
using detail::Pipe;

// Completions are posted, never run inline, which keeps Asio's rules for
// initiating functions and lets us complete while holding the core's mutex.
void complete(Parked& p, error_code ec, std::size_t n) {
  DuplexOp* op = std::exchange(p.op, nullptr);
  op->complete(ec, n);
}

std::size_t take(Pipe& p, asio::mutable_buffer dst, bool peek) {
  const std::size_t cap = p.ring.size();
  const std::size_t n = std::min(dst.size(), p.size);
  const std::size_t first = std::min(n, cap - p.head);
  auto* out = static_cast<std::uint8_t*>(dst.data());
  std::memcpy(out, p.ring.data() + p.head, first);
  std::memcpy(out + first, p.ring.data(), n - first);
  if (!peek) {
    p.size -= n;
    p.head = p.size == 0 ? 0 : (p.head + n) % cap;
  }
  return n;
}

std::size_t put(Pipe& p, asio::mutable_buffer src) {
  const std::size_t cap = p.ring.size();
  const std::size_t n = std::min(src.size(), cap - p.size);
  const std::size_t tail = (p.head + p.size) % cap;
  const std::size_t first = std::min(n, cap - tail);
  const auto* in = static_cast<const std::uint8_t*>(src.data());
  std::memcpy(p.ring.data() + tail, in, first);
  std::memcpy(p.ring.data(), in + first, n - first);
  p.size += n;
  return n;
}

// After a consuming read: a writer waiting for room gets it.
void refill_from_writer(Pipe& p) {
  if (!p.writer || p.size == p.ring.size()) return;
  const std::size_t n = put(p, p.writer.buf);
  complete(p.writer, {}, n);
}

// After bytes arrived: a waiting reader gets them.
void serve_reader(Pipe& p) {
  if (!p.reader || p.size == 0) return;
  const bool peek = p.reader.peek;
  const std::size_t n = take(p, p.reader.buf, peek);
  complete(p.reader, {}, n);
  if (!peek) refill_from_writer(p);
}

struct CancelParked {
  std::weak_ptr<DuplexCore> core;
  int pipe;
  bool reader;
  std::uint64_t id;

  void operator()(asio::cancellation_type) const {
    const auto c = core.lock();
    if (!c) return;
    std::lock_guard lock(c->mutex);
    Parked& p = reader ? c->pipes[pipe].reader : c->pipes[pipe].writer;
    if (p && p.id == id) complete(p, asio::error::operation_aborted, 0);
  }
};

}  // namespace

DuplexStream::DuplexStream(std::shared_ptr<detail::DuplexCore> core, int side, executor_type ex)
    : core_(std::move(core)), side_(side), ex_(std::move(ex)), deadline_(this, &DuplexStream::cancel_pending) {}

DuplexStream::DuplexStream(DuplexStream&& other) noexcept
    : EngineStream(std::move(other)),
      core_(std::move(other.core_)),
      side_(other.side_),
      ex_(other.ex_),
      deadline_(std::move(other.deadline_), this) {}

void DuplexStream::cancel_pending(void* self) noexcept {
  auto& stream = *static_cast<DuplexStream*>(self);
  if (!stream.core_) return;
  std::lock_guard lock(stream.core_->mutex);
  Parked& reader = stream.core_->pipes[1 - stream.side_].reader;
  Parked& writer = stream.core_->pipes[stream.side_].writer;
  if (reader) complete(reader, asio::error::operation_aborted, 0);
  if (writer) complete(writer, asio::error::operation_aborted, 0);
}

ProxyError DuplexStream::failure(const error_code& ec) const {
  return deadline_.expired() ? deadline_passed() : io_error(ec);
}

DuplexStream::~DuplexStream() { close(); }

void DuplexStream::start_op(asio::mutable_buffer buf, bool is_read, bool peek, DuplexOp* op) {
  if (!core_) {
    op->complete(asio::error::bad_descriptor, 0);
    return;
  }
  std::lock_guard lock(core_->mutex);
  if (core_->closed[side_]) {
    op->complete(asio::error::bad_descriptor, 0);
    return;
  }
  const int pipe_index = is_read ? 1 - side_ : side_;
  Pipe& p = core_->pipes[pipe_index];
  Parked& slot = is_read ? p.reader : p.writer;
  if (slot) {
    op->complete(asio::error::already_started, 0);
    return;
  }
  if (buf.size() == 0) {
    op->complete({}, 0);
    return;
  }
  if (is_read) {
    if (p.size > 0) {
      const std::size_t n = take(p, buf, peek);
      op->complete({}, n);
      if (!peek) refill_from_writer(p);
      return;
    }
    if (p.eof) {
      op->complete(asio::error::eof, 0);
      return;
    }
  } else {
    if (p.eof || p.reader_gone) {
      op->complete(asio::error::broken_pipe, 0);
      return;
    }
    if (p.size < p.ring.size()) {
      const std::size_t n = put(p, buf);
      op->complete({}, n);
      serve_reader(p);
      return;
    }
  }
  // Nothing to do yet: wait for the other end, or for cancellation.
  const std::uint64_t id = core_->next_id++;
  if (op->slot.is_connected()) op->slot.assign(CancelParked{core_, pipe_index, is_read, id});
  slot.buf = buf;
  slot.peek = peek;
  slot.id = id;
  slot.op = op;
}

void DuplexStream::close() noexcept {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  if (core_->closed[side_]) return;
  core_->closed[side_] = true;
  Pipe& in = core_->pipes[1 - side_];
  in.reader_gone = true;
  in.size = 0;
  in.head = 0;
  if (in.writer) complete(in.writer, asio::error::broken_pipe, 0);
  if (in.reader) complete(in.reader, asio::error::operation_aborted, 0);
  Pipe& out = core_->pipes[side_];
  out.eof = true;
  if (out.writer) complete(out.writer, asio::error::operation_aborted, 0);
  if (out.reader && out.size == 0) complete(out.reader, asio::error::eof, 0);
}

void DuplexStream::shutdown_send() noexcept {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  if (core_->closed[side_]) return;
  Pipe& out = core_->pipes[side_];
  out.eof = true;
  if (out.writer) complete(out.writer, asio::error::broken_pipe, 0);
  if (out.reader && out.size == 0) complete(out.reader, asio::error::eof, 0);
}

Awaitable<Result<std::size_t>> DuplexStream::do_read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  error_code ec;
  const std::size_t n =
      co_await async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(failure(ec));
  co_return n;
}

// Loops of single operations rather than Asio's composed ones: each piece
// starts through start(), which the deadline sees.
Awaitable<Result<void>> DuplexStream::do_read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    error_code ec;
    const std::size_t n =
        co_await async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return fail(early_eof());
    if (ec) co_return fail(failure(ec));
    buf = buf.subspan(n);
  }
  co_return Result<void>{};
}

Awaitable<Result<void>> DuplexStream::do_write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    error_code ec;
    const std::size_t n = co_await async_write_some(asio::buffer(data.data(), data.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(failure(ec));
    if (n == 0) co_return fail(errno_error(EPIPE));
    data = data.subspan(n);
  }
  co_return Result<void>{};
}

Awaitable<Result<void>> DuplexStream::do_shutdown_write() {
  bool closed = !core_;
  if (!closed) {
    std::lock_guard lock(core_->mutex);
    closed = core_->closed[side_];
  }
  if (closed) co_return fail(io_error(asio::error::bad_descriptor));
  shutdown_send();
  co_return Result<void>{};
}

Awaitable<Result<std::size_t>> DuplexStream::do_peek(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  error_code ec;
  const std::size_t n = co_await start(asio::buffer(buf.data(), buf.size()), true, true,
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(failure(ec));
  co_return n;
}

std::pair<BoxedStream, BoxedStream> make_duplex(EngineStream::executor_type ex, std::size_t max_buffer) {
  auto core = std::make_shared<detail::DuplexCore>(std::max<std::size_t>(max_buffer, 1));
  return {std::make_unique<DuplexStream>(core, 0, ex), std::make_unique<DuplexStream>(core, 1, ex)};
}

}  // namespace vantrel::utils
