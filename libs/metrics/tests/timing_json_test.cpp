#include <gtest/gtest.h>

#include <limits>

#include "metrics/metrics.hpp"
#include "metrics/timing.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::metrics {
namespace {

namespace json = utils::json;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

TEST(TimingJsonTest, TimingWritesTwelveIntegersInOrder) {
  EXPECT_EQ(json::to_json(Timing{}),
            R"({"timestamp_accepted_ms":0,"timestamp_mitm_cert_ready_ms":0,"timestamp_upstream_connect_start_ms":0,)"
            R"("timestamp_upstream_connected_ms":0,"timestamp_tls_handshake_start_ms":0,)"
            R"("timestamp_tls_handshake_end_ms":0,"dns_ms":0,"tcp_ms":0,"tls_ms":0,"ttfb_ms":0,"download_ms":0,)"
            R"("total_ms":0})");

  const Timing t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, kMax};
  const std::string text = json::to_json(t);
  EXPECT_EQ(text,
            R"({"timestamp_accepted_ms":1,"timestamp_mitm_cert_ready_ms":2,"timestamp_upstream_connect_start_ms":3,)"
            R"("timestamp_upstream_connected_ms":4,"timestamp_tls_handshake_start_ms":5,)"
            R"("timestamp_tls_handshake_end_ms":6,"dns_ms":7,"tcp_ms":8,"tls_ms":9,"ttfb_ms":10,"download_ms":11,)"
            R"("total_ms":18446744073709551615})");
  EXPECT_EQ(json::from_value<Timing>(parsed(text)).value(), t);
}

TEST(TimingJsonTest, StoredTimingNeedsEveryKey) {
  const std::string full = json::to_json(Timing{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  std::string missing_total = full;
  missing_total.replace(missing_total.find(R"(,"total_ms":12)"), 14, "");
  std::string with_extra = full;
  with_extra.insert(1, R"("extra":{"deep":[1,{"x":null}]},)");

  struct Case {
    std::string input;
    std::string result;  // "ok" or the error text
  };
  const Case cases[] = {
      {missing_total, "missing field `total_ms`"},
      {with_extra, "ok"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12]", "ok"},
      {"[1,2,3,4,5,6,7,8,9,10,11]", "invalid length 11, expected struct Timing with 12 elements"},
      {R"({"timestamp_accepted_ms":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"timestamp_accepted_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"timestamp_accepted_ms":"1"})", "invalid type: string \"1\", expected u64"},
  };
  for (const auto& c : cases) {
    auto r = json::from_value<Timing>(parsed(c.input));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.input;
  }
}

TEST(TimingJsonTest, StageTimingWritesAbsentValuesAsNull) {
  StageTiming plain_http;
  plain_http.dns_ms = 3;
  plain_http.tcp_ms = 4;
  plain_http.tls_ms = 0;
  plain_http.ttfb_ms = 5;
  plain_http.download_ms = 6;
  plain_http.total_ms = kMax;
  plain_http.started_at_ms = 1700000000000;
  plain_http.tcp_started_at_ms = 1700000000001;
  const std::string text = json::to_json(plain_http);
  EXPECT_EQ(text,
            R"({"dns_ms":3,"tcp_ms":4,"tls_ms":0,"ttfb_ms":5,"download_ms":6,"total_ms":18446744073709551615,)"
            R"("started_at_ms":1700000000000,"completed_at_ms":null,"tcp_started_at_ms":1700000000001,)"
            R"("tcp_completed_at_ms":null,"tls_started_at_ms":null,"tls_completed_at_ms":null})");
  EXPECT_EQ(json::from_value<StageTiming>(parsed(text)).value(), plain_http);
  EXPECT_EQ(json::from_value<StageTiming>(parsed("{}")).value(), StageTiming{});
}

TEST(MetricsJsonTest, SnapshotKeepsLabelOrder) {
  EXPECT_EQ(json::to_json(MetricsSnapshot{}),
            R"({"total_connections":0,"active_connections":0,"total_bytes_sent":0,"total_bytes_received":0,)"
            R"("protocol_counts":{},"total_sessions":0})");

  MetricsSnapshot s{5, 1, kMax, 7, {{"socks5", 1}, {"http1", 3}, {"https", 1}}, 9};
  const std::string text = json::to_json(s);
  EXPECT_EQ(text,
            R"({"total_connections":5,"active_connections":1,"total_bytes_sent":18446744073709551615,)"
            R"("total_bytes_received":7,"protocol_counts":{"socks5":1,"http1":3,"https":1},"total_sessions":9})");
  EXPECT_EQ(json::from_value<MetricsSnapshot>(parsed(text)).value(), s);

  auto bad = json::from_value<MetricsSnapshot>(parsed(
      R"({"total_connections":0,"active_connections":0,"total_bytes_sent":0,"total_bytes_received":0,)"
      R"("protocol_counts":{"http1":-1}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid value: integer `-1`, expected u64");
}

TEST(MetricsJsonTest, LiveCountersWriteAsSnapshot) {
  Metrics m;
  m.record_connection("http1");
  m.total_bytes_sent += 10;
  const std::string text = json::to_json(m.snapshot());
  EXPECT_EQ(text,
            R"({"total_connections":1,"active_connections":1,"total_bytes_sent":10,"total_bytes_received":0,)"
            R"("protocol_counts":{"http1":1},"total_sessions":0})");
}

}  // namespace
}  // namespace vantrel::metrics
