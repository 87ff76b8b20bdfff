#pragma once
// A client's stream while its request body is read: each read must bring
// bytes within the limit, or it fails with a time-out. A stalled upload would
// otherwise hold the client's and the destination's connections for ever.
// Everything else goes straight to the stream.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "utils/stream.hpp"

namespace vantrel::protocols::http1 {

class IdleLimitedReads final : public utils::EngineStream {
 public:
  IdleLimitedReads(utils::EngineStream& next, std::chrono::milliseconds limit) noexcept : next_(next), limit_(limit) {}
  void close() noexcept override { next_.close(); }
  void close_finished() noexcept override { next_.close_finished(); }
  executor_type get_executor() override { return next_.get_executor(); }
  boost::asio::ip::tcp::socket* tcp_socket() noexcept override { return next_.tcp_socket(); }
  const utils::TlsDetails* tls_details() const noexcept override { return next_.tls_details(); }
  bool reading_stopped() const noexcept override { return next_.reading_stopped(); }

 protected:
  utils::Awaitable<utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override {
    next_.expires_after(limit_);
    auto got = co_await next_.read_some(buf);
    next_.expires_never();
    co_return got;
  }
  utils::Awaitable<utils::Result<void>> do_write_all(std::span<const std::uint8_t> data) override {
    return next_.write_all(data);
  }
  utils::Awaitable<utils::Result<void>> do_write_all_gather(std::span<const boost::asio::const_buffer> pieces) override {
    return next_.write_all(pieces);
  }
  utils::Awaitable<utils::Result<void>> do_flush() override { return next_.flush(); }
  utils::Awaitable<utils::Result<void>> do_shutdown_write() override { return next_.shutdown_write(); }
  utils::Awaitable<utils::Result<std::size_t>> do_peek(std::span<std::uint8_t> buf) override { return next_.peek(buf); }
  std::optional<utils::Result<std::size_t>> do_try_peek(std::span<std::uint8_t> buf) override {
    return next_.try_peek(buf);
  }

 private:
  utils::EngineStream& next_;
  std::chrono::milliseconds limit_;
};

}  // namespace vantrel::protocols::http1
