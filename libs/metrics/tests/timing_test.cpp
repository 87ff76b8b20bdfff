#include "metrics/timing.hpp"

#include <gtest/gtest.h>

namespace vantrel::metrics {
namespace {

using namespace std::chrono_literals;

// Both clocks advance together, by hand.
class FakeClock final : public Clock {
 public:
  std::uint64_t wall_ms() const override { return wall_; }
  Instant now() const override { return Instant{} + std::chrono::milliseconds(mono_); }
  void advance(std::uint64_t ms) {
    wall_ += ms;
    mono_ += ms;
  }
  std::uint64_t wall_ = 1'700'000'000'000;
  std::int64_t mono_ = 1'000'000;

};

TEST(TimingCollectorTest, FreshCollectorUsesElapsedTimeAsTtfb) {
  FakeClock clock;
  TimingCollector c(clock);
  Timing t = c.to_timing();
  EXPECT_EQ(t.total_ms, 0u);
  EXPECT_EQ(t.ttfb_ms, 0u);
  EXPECT_EQ(t.timestamp_accepted_ms, clock.wall_);

  clock.advance(7);
  t = c.to_timing();
  EXPECT_EQ(t.total_ms, 7u);
  EXPECT_EQ(t.ttfb_ms, 7u);
  EXPECT_EQ(t.download_ms, 0u);
  EXPECT_EQ(t.dns_ms + t.tcp_ms + t.tls_ms, 0u);
}

TEST(TimingCollectorTest, RecordedStageKeepsEarlierStart) {
  FakeClock clock;
  TimingCollector c(clock);
  c.start_ttfb();
  const std::uint64_t started = clock.wall_;
  clock.advance(50);
  c.record_stage(TimingStage::Ttfb, 120);
  EXPECT_EQ(c.stage(TimingStage::Ttfb).duration_ms, 120u);
  EXPECT_EQ(c.stage(TimingStage::Ttfb).start_ms, started);

  // Without a start, the start is derived from the end and saturates at zero.
  clock.wall_ = 30;
  c.record_stage(TimingStage::Dns, 100);
  EXPECT_EQ(c.stage(TimingStage::Dns).start_ms, 0u);
}

TEST(TimingCollectorTest, EndStageMeasuresOnTheMonotonicClock) {
  FakeClock clock;
  TimingCollector c(clock);
  c.end_ttfb();  // no start: end set, no duration
  EXPECT_TRUE(c.stage(TimingStage::Ttfb).end_ms.has_value());
  EXPECT_FALSE(c.stage(TimingStage::Ttfb).duration_ms.has_value());

  c.start_download();
  clock.advance(42);
  clock.wall_ -= 1000;  // wall clock stepped back; the duration does not care
  c.end_stage(TimingStage::Download);
  EXPECT_EQ(c.stage(TimingStage::Download).duration_ms, 42u);
}

TEST(TimingCollectorTest, ToTimingDerivesTtfbAndDownload) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> dns, tcp, tls, ttfb, download;
    std::uint64_t total;
    std::uint64_t want_ttfb, want_download;
  };
  const Case cases[] = {
      {"rest smaller than download", 10, 20, 30, 100, 50, 180, 100, 20},
      {"rest saturates", 10, 20, 30, 100, 50, 40, 100, 0},
      {"only download", {}, {}, {}, {}, 30, 100, 70, 30},
      {"download beyond total", 5, {}, {}, {}, 150, 100, 5, 90},
      {"nothing measured", {}, {}, {}, {}, {}, 100, 100, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    TimingCollector c(clock);
    if (tc.dns) c.record_stage(TimingStage::Dns, *tc.dns);
    if (tc.tcp) c.record_stage(TimingStage::Tcp, *tc.tcp);
    if (tc.tls) c.record_stage(TimingStage::Tls, *tc.tls);
    if (tc.ttfb) c.record_stage(TimingStage::Ttfb, *tc.ttfb);
    if (tc.download) c.record_stage(TimingStage::Download, *tc.download);
    c.set_total(tc.total);
    const Timing t = c.to_timing();
    EXPECT_EQ(t.ttfb_ms, tc.want_ttfb);
    EXPECT_EQ(t.download_ms, tc.want_download);
    EXPECT_EQ(t.total_ms, tc.total);
  }
}

TEST(TimingCollectorTest, ApplyTiming) {
  FakeClock clock;
  TimingCollector c(clock);
  c.apply_timing(Timing{});  // all zero: nothing changes
  EXPECT_FALSE(c.total_ms().has_value());
  EXPECT_FALSE(c.stage(TimingStage::Tcp).duration_ms.has_value());

  Timing total_only;
  total_only.total_ms = 500;
  c.apply_timing(total_only);
  EXPECT_EQ(c.total_ms(), 500u);
  EXPECT_EQ(c.completed_at_ms(), c.created_at_ms() + 500);
  EXPECT_FALSE(c.stage(TimingStage::Dns).end_ms.has_value());

  clock.advance(100);
  Timing tcp;
  tcp.tcp_ms = 25;
  tcp.timestamp_upstream_connect_start_ms = 1234;
  tcp.timestamp_mitm_cert_ready_ms = 999;
  c.apply_timing(tcp);
  EXPECT_EQ(c.stage(TimingStage::Tcp).start_ms, 1234u);
  EXPECT_EQ(c.stage(TimingStage::Tcp).end_ms, clock.wall_);
  EXPECT_EQ(c.stage(TimingStage::Tcp).duration_ms, 25u);
  EXPECT_EQ(c.to_timing().timestamp_mitm_cert_ready_ms, 999u);
}

TEST(TimingCollectorTest, StageTimingCarriesTimestampsAndCompletion) {
  FakeClock clock;
  TimingCollector c(clock);
  StageTiming open = c.to_stage_timing();
  EXPECT_EQ(open.started_at_ms, clock.wall_);
  EXPECT_FALSE(open.completed_at_ms.has_value());
  EXPECT_EQ(open.dns_ms, 0u);  // a zero stays a present zero
  EXPECT_FALSE(open.tcp_started_at_ms.has_value());

  c.record_dns_tcp(3, 4);
  clock.advance(10);
  c.finish();
  const StageTiming done = c.to_stage_timing();
  EXPECT_EQ(done.total_ms, 10u);
  EXPECT_EQ(done.completed_at_ms, clock.wall_);
  EXPECT_EQ(done.tcp_completed_at_ms, clock.wall_ - 10);
  EXPECT_EQ(done.tcp_started_at_ms, clock.wall_ - 14);
  EXPECT_EQ(done.dns_ms, 3u);
  EXPECT_EQ(done.tcp_ms, 4u);
}

}  // namespace
}  // namespace vantrel::metrics
