#include "net/throttle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/async_test.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Virtual time: sleeping moves the clock forward at once.
class FakeClock final : public ThrottleClock {
 public:
  time_point now() const override { return now_; }
  asio::awaitable<void> sleep(duration d) override {
    slept_ += d;
    now_ += d;
    co_return;
  }
  void advance(duration d) { now_ += d; }
  duration slept() const { return slept_; }

 private:
  time_point now_{std::chrono::seconds(1000)};
  duration slept_{0};
};

ThrottleConfig request_limit(std::optional<std::uint64_t> kbps, std::optional<std::uint64_t> burst = std::nullopt) {
  ThrottleConfig c;
  c.request_kbps = kbps;
  c.request_burst_kbps = burst;
  return c;
}

TEST(ThrottleConfigTest, FromSpeedLimitsAndMerge) {
  using rules::SpeedLimitConfig;
  auto c = ThrottleConfig::from_speed_limits(SpeedLimitConfig{0, 50}, SpeedLimitConfig{100, 20});
  EXPECT_EQ(c, (ThrottleConfig{std::nullopt, std::nullopt, 100, 100}));
  c = ThrottleConfig::from_speed_limits(SpeedLimitConfig{10, 0}, std::nullopt);
  EXPECT_EQ(c, (ThrottleConfig{10, std::nullopt, std::nullopt, std::nullopt}));
  c = ThrottleConfig::from_speed_limits(SpeedLimitConfig{10, 30}, SpeedLimitConfig{5, std::nullopt});
  EXPECT_EQ(c, (ThrottleConfig{10, 30, 5, std::nullopt}));

  const ThrottleConfig primary{std::nullopt, std::nullopt, 100, std::nullopt};
  const ThrottleConfig secondary{50, std::nullopt, 200, 400};
  EXPECT_EQ(ThrottleConfig::merge(primary, secondary), (ThrottleConfig{50, std::nullopt, 100, 400}));
  // A chosen burst below the chosen rate is raised; zeros are dropped.
  EXPECT_EQ(ThrottleConfig::merge(ThrottleConfig{300, std::nullopt, 0, 9}, ThrottleConfig{1, 20, 7, std::nullopt}),
            (ThrottleConfig{300, 300, std::nullopt, std::nullopt}));

  EXPECT_EQ(rules::merge_optional_throttle_config(std::nullopt, ThrottleConfig{}), std::nullopt);
  EXPECT_EQ(rules::merge_optional_throttle_config(std::nullopt, request_limit(8)), request_limit(8));
  // The later rule wins field by field.
  EXPECT_EQ(rules::merge_optional_throttle_config(ThrottleConfig{8, 16, 4, std::nullopt}, request_limit(80)),
            (ThrottleConfig{80, 80, 4, std::nullopt}));
}

TEST(TokenBucketTest, BuildingFromConfig) {
  FakeClock clock;
  EXPECT_FALSE(request_token_bucket(std::nullopt, clock));
  EXPECT_FALSE(request_token_bucket(ThrottleConfig{std::nullopt, 80, 5, std::nullopt}, clock));
  EXPECT_TRUE(response_token_bucket(ThrottleConfig{std::nullopt, 80, 5, std::nullopt}, clock));

  auto b = request_token_bucket(request_limit(8), clock);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rate_bytes_per_sec(), 1000u);
  EXPECT_EQ(b->capacity(), 8192u);
  EXPECT_EQ(b->tokens(), 8192u);
  b = request_token_bucket(request_limit(8, 80), clock);
  EXPECT_EQ(b->capacity(), 10000u);
  b = request_token_bucket(request_limit(1000), clock);
  EXPECT_EQ(b->capacity(), 250000u);
  // Saturating arithmetic for absurd settings.
  b = request_token_bucket(request_limit(UINT64_MAX, UINT64_MAX), clock);
  EXPECT_EQ(b->rate_bytes_per_sec(), UINT64_MAX / 8);
  EXPECT_EQ(b->capacity(), UINT64_MAX / 8);
}

TEST(TokenBucketTest, ConsumeWaitAndRefill) {
  FakeClock clock;
  auto b = TokenBucket::with_rate(1000, clock);
  EXPECT_FALSE(b.try_consume(4096));
  EXPECT_FALSE(b.try_consume(4096));
  clock.advance(100ms);  // 100 tokens back
  auto wait = b.try_consume(4096);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, std::chrono::nanoseconds(3'996'000'000));
  EXPECT_EQ(b.tokens(), 100u);
  EXPECT_FALSE(b.try_consume(0));

  // Fractions of a byte accumulate: 0.5 ms at 1000 B/s is half a byte.
  auto slow = TokenBucket::with_capacity(1000, 10, clock);
  EXPECT_FALSE(slow.try_consume(10));
  const auto start = slow.last_refill();
  clock.advance(500us);
  slow.refill();
  EXPECT_EQ(slow.last_refill(), start);
  EXPECT_EQ(slow.tokens(), 0u);
  clock.advance(600us);
  slow.refill();
  EXPECT_EQ(slow.tokens(), 1u);
  EXPECT_NE(slow.last_refill(), start);
}

TEST(TokenBucketTest, OversizedChunkWaitsThenPassesWhole) {
  asio::io_context io;
  FakeClock clock;
  std::optional<TokenBucket> limiter = TokenBucket::with_rate(1000, clock);
  test::run_until_done(io, throttle_wait(limiter, 100'000));
  EXPECT_EQ(clock.slept(), std::chrono::nanoseconds(91'808'000'000));
  EXPECT_EQ(limiter->tokens(), 0u);

  std::optional<TokenBucket> none;
  test::run_until_done(io, throttle_wait(none, 1'000'000'000));
  test::run_until_done(io, throttle_wait(none, 0));
}

TEST(TokenBucketTest, PacesTwoHundredKilobytesWithTheInjectedClock) {
  asio::io_context io;
  FakeClock clock;
  auto limiter = request_token_bucket(request_limit(80), clock);  // 10,000 B/s, 20,000 B burst
  ASSERT_TRUE(limiter);
  const std::uint64_t total = 200'000;
  const std::uint64_t chunk = 4096;
  const auto start = clock.now();
  test::run_until_done(io, [](std::optional<TokenBucket>& l, std::uint64_t all, std::uint64_t piece) -> asio::awaitable<void> {
    for (std::uint64_t sent = 0; sent < all; sent += piece) co_await throttle_wait(l, std::min(piece, all - sent));
  }(limiter, total, chunk));
  const double elapsed = std::chrono::duration<double>(clock.now() - start).count();
  const double expected = static_cast<double>(total - 20'000) / 10'000.0;  // the burst passes at once
  EXPECT_NEAR(elapsed, expected, expected * 0.05);
}

TEST(TokenBucketTest, RealTransferTakesTwoSeconds) {
  asio::io_context io;
  auto [client, server] = test::tcp_pair(io);
  // 400 kbps = 50,000 B/s with 100,000 B at once: 200,000 B take 2 s.
  auto limiter = request_token_bucket(request_limit(400), ThrottleClock::steady());
  const std::size_t total = 200'000;
  std::size_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  auto reader = [](asio::ip::tcp::socket& s, std::size_t& got, std::size_t want) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(16384);
    while (got < want) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  };
  asio::co_spawn(io, reader(server, received, total), asio::detached);
  test::run_until_done(io, [](asio::ip::tcp::socket& s, std::optional<TokenBucket>& l, std::size_t all) -> asio::awaitable<void> {
    std::vector<std::uint8_t> chunk(8192, 'x');
    for (std::size_t sent = 0; sent < all; sent += chunk.size()) {
      const std::size_t n = std::min(chunk.size(), all - sent);
      co_await throttle_wait(l, n);
      co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::use_awaitable);
    }
  }(client, limiter, total));
  while (received < total) io.run_one_for(50ms);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Never faster than the limit; slower only by scheduling on a loaded machine
  // (the exact pacing is checked with the injected clock above).
  EXPECT_GE(elapsed, 1.9);
  EXPECT_LT(elapsed, 3.0);
}

}  // namespace
}  // namespace vantrel::net
