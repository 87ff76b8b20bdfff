#include "net/throttle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::net {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

// kbps to bytes per second, saturating.
std::uint64_t kbps_to_bytes(std::uint64_t kbps) noexcept { return saturating_mul(kbps, 1000) / 8; }

// Truncation toward zero, saturating at 0 and at the largest value.
std::uint64_t to_u64_saturating(double v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

class SteadyClock final : public ThrottleClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

std::optional<TokenBucket> bucket_for(std::optional<std::uint64_t> kbps, std::optional<std::uint64_t> burst_kbps,
                                      ThrottleClock& clock) {
  if (!kbps) return std::nullopt;
  // A present rate is never 0, but a zero from elsewhere must not divide by zero.
  const std::uint64_t rate = std::max<std::uint64_t>(kbps_to_bytes(*kbps), 125);
  if (burst_kbps) {
    const std::uint64_t product = saturating_mul(*burst_kbps, 1000);
    if (product >= 8) return TokenBucket::with_capacity(rate, product / 8, clock);
  }
  return TokenBucket::with_rate(rate, clock);
}

}  // namespace

ThrottleClock& ThrottleClock::steady() {
  static SteadyClock clock;
  return clock;
}

std::uint64_t TokenBucket::default_capacity(std::uint64_t rate_bytes_per_sec) noexcept {
  return std::max<std::uint64_t>(saturating_mul(rate_bytes_per_sec, 2), 8192);
}

TokenBucket::TokenBucket(std::uint64_t rate, std::uint64_t capacity, ThrottleClock& clock)
    : rate_(rate), tokens_(capacity), capacity_(capacity), last_refill_(clock.now()), clock_(&clock) {}

TokenBucket TokenBucket::with_rate(std::uint64_t rate_bytes_per_sec, ThrottleClock& clock) {
  return TokenBucket(rate_bytes_per_sec, default_capacity(rate_bytes_per_sec), clock);
}

TokenBucket TokenBucket::with_capacity(std::uint64_t rate_bytes_per_sec, std::uint64_t capacity, ThrottleClock& clock) {
  return TokenBucket(rate_bytes_per_sec, std::max<std::uint64_t>(capacity, 1), clock);
}

void TokenBucket::refill() {
  const auto now = clock_->now();
  if (now <= last_refill_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_refill_).count();
  const double seconds = static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9;
  const std::uint64_t added = to_u64_saturating(seconds * static_cast<double>(rate_));
  if (added == 0) return;
  tokens_ = std::min(capacity_, saturating_add(tokens_, added));
  last_refill_ = now;
}

std::optional<std::chrono::nanoseconds> TokenBucket::try_consume(std::uint64_t n) {
  refill();
  if (tokens_ >= n) {
    tokens_ -= n;
    return std::nullopt;
  }
  const double seconds = static_cast<double>(n - tokens_) / static_cast<double>(rate_);
  // Nearest nanosecond, ties to even (the default rounding mode).
  const double ns = std::nearbyint(seconds * 1e9);
  if (ns >= 9.2e18) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

void TokenBucket::take_after_wait(std::uint64_t n) {
  refill();
  tokens_ = tokens_ > n ? tokens_ - n : 0;
}

std::optional<TokenBucket> request_token_bucket(const std::optional<ThrottleConfig>& config, ThrottleClock& clock) {
  if (!config) return std::nullopt;
  return bucket_for(config->request_kbps, config->request_burst_kbps, clock);
}

std::optional<TokenBucket> response_token_bucket(const std::optional<ThrottleConfig>& config, ThrottleClock& clock) {
  if (!config) return std::nullopt;
  return bucket_for(config->response_kbps, config->response_burst_kbps, clock);
}

asio::awaitable<void> throttle_wait(std::optional<TokenBucket>& limiter, std::uint64_t n) {
  if (!limiter) co_return;
  const auto wait = limiter->try_consume(n);
  if (!wait) co_return;
  co_await limiter->clock().sleep(*wait);
  limiter->take_after_wait(n);
}

}  // namespace vantrel::net
