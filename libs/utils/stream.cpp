// The EngineStream defaults.
#include "utils/stream.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "utils/io_error.hpp"

namespace vantrel::utils {

namespace asio = boost::asio;

Awaitable<Result<void>> EngineStream::do_read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await read_some(buf);
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) co_return fail(early_eof());
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

Awaitable<Result<void>> EngineStream::do_write_all_gather(std::span<const asio::const_buffer> pieces) {
  for (const asio::const_buffer& piece : pieces) {
    if (piece.size() == 0) continue;
    auto written = co_await write_all(std::span(static_cast<const std::uint8_t*>(piece.data()), piece.size()));
    if (!written) co_return written;
  }
  co_return Result<void>{};
}

namespace {

// Runs one coroutine form for a layer above. Every kind of cancellation the
// operation above passes on reaches the stream's own operation.
Awaitable<Result<std::size_t>> read_for_layer(EngineStream& stream, std::span<std::uint8_t> buf) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_return co_await stream.read_some(buf);
}

Awaitable<Result<std::size_t>> write_for_layer(EngineStream& stream, std::span<const std::uint8_t> data) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto written = co_await stream.write_all(data);
  if (!written) co_return fail(std::move(written).error());
  co_return data.size();
}

void complete_from_coroutine(detail::LayerOp& op, std::exception_ptr e, Result<std::size_t> result) {
  if (e) return op.complete(fail(ProxyError::internal("stream operation threw")));
  op.complete(std::move(result));
}

}  // namespace

void EngineStream::do_start_read_some(std::span<std::uint8_t> buf, detail::LayerOp& op) {
  asio::co_spawn(get_executor(), read_for_layer(*this, buf),
                 asio::bind_cancellation_slot(op.slot, [&op](std::exception_ptr e, Result<std::size_t> r) {
                   complete_from_coroutine(op, e, std::move(r));
                 }));
}

void EngineStream::do_start_write_all(std::span<const std::uint8_t> data, detail::LayerOp& op) {
  asio::co_spawn(get_executor(), write_for_layer(*this, data),
                 asio::bind_cancellation_slot(op.slot, [&op](std::exception_ptr e, Result<std::size_t> r) {
                   complete_from_coroutine(op, e, std::move(r));
                 }));
}

Awaitable<Result<void>> EngineStream::do_flush() { co_return Result<void>{}; }

Awaitable<Result<std::size_t>> EngineStream::do_peek(std::span<std::uint8_t>) {
  co_return fail(ProxyError::io("peek is not supported on this stream"));
}

}  // namespace vantrel::utils
