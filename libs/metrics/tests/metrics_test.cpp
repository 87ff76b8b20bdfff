#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vantrel::metrics {
namespace {

std::vector<std::pair<std::string, std::uint64_t>> sorted(std::vector<std::pair<std::string, std::uint64_t>> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MetricsTest, FreshSnapshotIsZero) {
  Metrics m;
  EXPECT_EQ(m.snapshot(), MetricsSnapshot{});
}

TEST(MetricsTest, CountsConnectionsPerLabelAndOpenConnections) {
  Metrics m;
  m.record_connection("http1");
  m.record_connection("http1");
  m.record_connection("socks5");
  m.total_bytes_sent += 100;
  m.total_bytes_received += 7;
  auto s = m.snapshot();
  EXPECT_EQ(s.total_connections, 3u);
  EXPECT_EQ(s.active_connections, 3u);
  EXPECT_EQ(s.total_bytes_sent, 100u);
  EXPECT_EQ(s.total_bytes_received, 7u);
  EXPECT_EQ(sorted(s.protocol_counts), (std::vector<std::pair<std::string, std::uint64_t>>{{"http1", 2}, {"socks5", 1}}));

  // Closing lowers the open count, never the totals.
  m.connection_closed();
  m.connection_closed();
  s = m.snapshot();
  EXPECT_EQ(s.active_connections, 1u);
  EXPECT_EQ(s.total_connections, 3u);
}

TEST(MetricsTest, UnmatchedCloseDoesNotWrap) {
  Metrics m;
  m.connection_closed();
  EXPECT_EQ(m.snapshot().active_connections, 0u);
}

TEST(MetricsTest, FinishedSessionsHaveACounterOfTheirOwnAndAreNoConnections) {
  Metrics m;
  m.record_connection("https");
  m.record_session("HTTP/1.1");
  m.record_session("HTTP/1.1");
  const auto s = m.snapshot();
  EXPECT_EQ(s.total_connections, 1u);
  EXPECT_EQ(s.active_connections, 1u);
  EXPECT_EQ(s.total_sessions, 2u);
  EXPECT_EQ(sorted(s.protocol_counts),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"HTTP/1.1", 2}, {"https", 1}}));
}

TEST(MetricsTest, ConcurrentCountsOfOneNewLabelMakeOneEntry) {
  Metrics m;
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        m.record_connection("unknown");
        m.connection_closed();
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto s = m.snapshot();
  ASSERT_EQ(s.protocol_counts.size(), 1u);
  EXPECT_EQ(s.protocol_counts[0].second, std::uint64_t{kThreads * kPerThread});
  EXPECT_EQ(s.total_connections, std::uint64_t{kThreads * kPerThread});
  EXPECT_EQ(s.active_connections, 0u);
}

}  // namespace
}  // namespace vantrel::metrics
