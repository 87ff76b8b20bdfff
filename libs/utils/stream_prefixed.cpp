#include <algorithm>
#include <cstring>

#include "utils/stream.hpp"

namespace vantrel::utils {

PrefixedStream::PrefixedStream(ReadBuffer prefix, BoxedStream next)
    : prefix_(std::move(prefix)), next_(std::move(next)) {}

PrefixedStream::PrefixedStream(std::span<const std::uint8_t> prefix, BoxedStream next) : next_(std::move(next)) {
  prefix_.append(prefix);
}

std::size_t PrefixedStream::take_prefix(std::span<std::uint8_t> buf) noexcept {
  const std::size_t n = std::min(buf.size(), prefix_.size());
  if (n != 0) std::memcpy(buf.data(), prefix_.data().data(), n);
  prefix_.consume(n);
  return n;
}

Awaitable<Result<std::size_t>> PrefixedStream::do_read_some(std::span<std::uint8_t> buf) {
  if (!prefix_.empty()) co_return take_prefix(buf);
  co_return co_await next_->read_some(buf);
}

void PrefixedStream::do_start_read_some(std::span<std::uint8_t> buf, detail::LayerOp& op) {
  if (!prefix_.empty()) return op.complete(take_prefix(buf));
  next_->start_read_some(buf, op);
}

void PrefixedStream::do_start_write_all(std::span<const std::uint8_t> data, detail::LayerOp& op) {
  next_->start_write_all(data, op);
}

Awaitable<Result<void>> PrefixedStream::do_read_exact(std::span<std::uint8_t> buf) {
  const std::size_t n = take_prefix(buf);
  if (n == buf.size()) co_return Result<void>{};
  co_return co_await next_->read_exact(buf.subspan(n));
}

Awaitable<Result<void>> PrefixedStream::do_write_all(std::span<const std::uint8_t> data) {
  co_return co_await next_->write_all(data);
}

Awaitable<Result<void>> PrefixedStream::do_write_all_gather(std::span<const boost::asio::const_buffer> pieces) {
  co_return co_await next_->write_all(pieces);
}

Awaitable<Result<void>> PrefixedStream::do_flush() { co_return co_await next_->flush(); }

Awaitable<Result<void>> PrefixedStream::do_shutdown_write() { co_return co_await next_->shutdown_write(); }

Awaitable<Result<std::size_t>> PrefixedStream::do_peek(std::span<std::uint8_t> buf) {
  if (prefix_.empty()) co_return co_await next_->peek(buf);
  const std::size_t n = std::min(buf.size(), prefix_.size());
  if (n != 0) std::memcpy(buf.data(), prefix_.data().data(), n);
  co_return n;
}

std::optional<Result<std::size_t>> PrefixedStream::do_try_peek(std::span<std::uint8_t> buf) {
  if (prefix_.empty()) return next_->try_peek(buf);
  const std::size_t n = std::min(buf.size(), prefix_.size());
  if (n != 0) std::memcpy(buf.data(), prefix_.data().data(), n);
  return Result<std::size_t>(n);
}

}  // namespace vantrel::utils
