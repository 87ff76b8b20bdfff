// An in-memory stream for the fuzz targets: hands out the input in pieces of
// the sizes a control byte chose, then the end; counts what it gave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "utils/stream.hpp"

namespace vantrel::fuzz {

class PieceStream final : public utils::EngineStream {
 public:
  PieceStream(boost::asio::io_context& io, std::span<const std::uint8_t> input, std::uint8_t pieces)
      : ex_(io.get_executor()), input_(input), seed_(pieces) {}

  void close() noexcept override {}
  executor_type get_executor() override { return ex_; }
  std::size_t delivered() const noexcept { return at_; }

 protected:
  utils::Awaitable<utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override {
    // Piece sizes from 1 to 32 bytes, in a sequence the seed picks.
    seed_ = static_cast<std::uint8_t>(seed_ * 37 + 11);
    const std::size_t piece = 1 + (seed_ & 31);
    const std::size_t n = std::min({buf.size(), piece, input_.size() - at_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    co_return n;
  }
  utils::Awaitable<utils::Result<void>> do_write_all(std::span<const std::uint8_t>) override {
    co_return utils::Result<void>{};
  }
  utils::Awaitable<utils::Result<void>> do_shutdown_write() override { co_return utils::Result<void>{}; }

 private:
  executor_type ex_;
  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
  std::uint8_t seed_;
};

// Runs one awaitable to its end on a fresh context.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.run();
  io.restart();
  return std::move(*out);
}

}  // namespace vantrel::fuzz
