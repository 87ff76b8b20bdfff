// The EngineStream defaults.
#include "utils/stream.hpp"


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

Awaitable<Result<void>> EngineStream::do_flush() { co_return Result<void>{}; }

Awaitable<Result<std::size_t>> EngineStream::do_peek(std::span<std::uint8_t>) {
  co_return fail(ProxyError::io("peek is not supported on this stream"));
}

}  // namespace vantrel::utils
