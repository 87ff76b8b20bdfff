#pragma once
// Doubles for code that paces bytes on a ThrottleClock: a virtual clock whose
// sleep moves time on at once, and a stream that records every write with the
// virtual time it happened at.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/throttle.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::testing_support {

// Virtual time: sleeping moves the clock on at once.
class FakeClock final : public net::ThrottleClock {
 public:
  static constexpr time_point kStart{std::chrono::seconds(1000)};

  time_point now() const override { return now_; }
  boost::asio::awaitable<void> sleep(duration d) override {
    now_ += d;
    co_return;
  }

 private:
  time_point now_{kStart};
};

// Records every write with the virtual time it happened at; fails from write
// number `fail_at` on, or at the flush, when asked; counts the flushes; plays
// a TLS connection when `tls` is set. Reads see the end at once.
class RecordingStream final : public utils::EngineStream {
 public:
  struct Write {
    std::string bytes;
    net::ThrottleClock::time_point at;
  };
  RecordingStream(executor_type ex, const net::ThrottleClock& clock) : ex_(std::move(ex)), clock_(clock) {}

  void close() noexcept override {}
  executor_type get_executor() override { return ex_; }
  const utils::TlsDetails* tls_details() const noexcept override { return tls ? &details_ : nullptr; }

  // Every byte written, in order.
  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w.bytes;
    return out;
  }

  std::vector<Write> writes;
  std::optional<std::size_t> fail_at;
  bool fail_flush = false;
  bool tls = false;
  std::size_t flushes = 0;

 protected:
  utils::Awaitable<utils::Result<std::size_t>> do_read_some(std::span<std::uint8_t>) override { co_return 0; }
  utils::Awaitable<utils::Result<void>> do_write_all(std::span<const std::uint8_t> data) override {
    if (fail_at && writes.size() >= *fail_at) co_return utils::fail(utils::ProxyError::io("broken pipe"));
    writes.push_back({std::string(data.begin(), data.end()), clock_.now()});
    co_return utils::Result<void>{};
  }
  utils::Awaitable<utils::Result<void>> do_flush() override {
    ++flushes;
    if (fail_flush) co_return utils::fail(utils::ProxyError::io("broken pipe"));
    co_return utils::Result<void>{};
  }
  utils::Awaitable<utils::Result<void>> do_shutdown_write() override { co_return utils::Result<void>{}; }

 private:
  executor_type ex_;
  const net::ThrottleClock& clock_;
  utils::TlsDetails details_;
};

}  // namespace vantrel::testing_support
