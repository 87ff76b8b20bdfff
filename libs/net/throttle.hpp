// Bandwidth limiting of one direction of an exchange: a token bucket that the
// body relays wait on before writing each chunk. The clock is injectable so
// that pacing is testable without real waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rules/speed_limits.hpp"

namespace vantrel::net {

using rules::ThrottleConfig;

// Monotonic time and sleeping on it. The default reads steady_clock and sleeps
// on the runtime's timer.
class ThrottleClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~ThrottleClock() = default;
  virtual time_point now() const = 0;
  virtual boost::asio::awaitable<void> sleep(duration d) = 0;

  // The process-wide real clock.
  static ThrottleClock& steady();
};

class TokenBucket {
 public:
  // Bytes that may pass at once when no burst is configured: the larger of
  // twice the rate and 8192.
  static std::uint64_t default_capacity(std::uint64_t rate_bytes_per_sec) noexcept;

  // The usual bucket: default capacity, starts full.
  static TokenBucket with_rate(std::uint64_t rate_bytes_per_sec, ThrottleClock& clock = ThrottleClock::steady());
  // A given capacity (at least 1), starts full.
  static TokenBucket with_capacity(std::uint64_t rate_bytes_per_sec, std::uint64_t capacity,
                                   ThrottleClock& clock = ThrottleClock::steady());

  // Adds the tokens due since the last refill; fractions of a byte keep
  // accumulating until a whole byte is due.
  void refill();
  // Takes n tokens and returns nothing, or returns how long to wait for them
  // (the tokens are then left alone).
  std::optional<std::chrono::nanoseconds> try_consume(std::uint64_t n);
  // After a wait: take n tokens, floored at 0 (a chunk is never split).
  void take_after_wait(std::uint64_t n);

  std::uint64_t rate_bytes_per_sec() const noexcept { return rate_; }
  std::uint64_t tokens() const noexcept { return tokens_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  ThrottleClock::time_point last_refill() const noexcept { return last_refill_; }
  ThrottleClock& clock() const noexcept { return *clock_; }

 private:
  TokenBucket(std::uint64_t rate, std::uint64_t capacity, ThrottleClock& clock);

  std::uint64_t rate_;
  std::uint64_t tokens_;
  std::uint64_t capacity_;
  ThrottleClock::time_point last_refill_;
  ThrottleClock* clock_;
};

// The limiter of each direction, or none when that direction is not limited.
std::optional<TokenBucket> request_token_bucket(const std::optional<ThrottleConfig>& config,
                                                ThrottleClock& clock = ThrottleClock::steady());
std::optional<TokenBucket> response_token_bucket(const std::optional<ThrottleConfig>& config,
                                                 ThrottleClock& clock = ThrottleClock::steady());

// Waits until n bytes may pass and takes them; returns at once without a limiter.
boost::asio::awaitable<void> throttle_wait(std::optional<TokenBucket>& limiter, std::uint64_t n);

}  // namespace vantrel::net
