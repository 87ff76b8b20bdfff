#include "core/session_data.hpp"

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

// A record with a few fields set, the rest at their defaults.
template <class T, class F>
T make(F&& set) {
  T t{};
  set(t);
  return t;
}

TEST(SessionDataTest, DefaultRecordIsEmpty) {
  const SessionData d;
  EXPECT_TRUE(d.session_id.empty());
  EXPECT_TRUE(d.connection_id.empty());
  EXPECT_TRUE(d.protocol.empty());
  EXPECT_FALSE(d.timing_collector);
  EXPECT_FALSE(d.timing_detail);
  EXPECT_FALSE(d.request || d.response || d.tls || d.dns || d.proxy);
  EXPECT_FALSE(d.method || d.url || d.domain || d.status_code || d.stream_id || d.completed_at);
  EXPECT_EQ(d.created_at, 0u);
  EXPECT_EQ(d.bytes_sent, 0u);
  EXPECT_EQ(d.bytes_received, 0u);
  EXPECT_FALSE(d.error || d.response_cancelled || d.persisted);
  EXPECT_TRUE(d.matched_rules.empty());
}

TEST(SessionDataTest, CopyIsIndependent) {
  SessionData original;
  original.session_id = "SES1";
  original.request = make<RequestInfo>([](auto& r) {
    r.method = "GET";
    r.headers = {{"Host", "a.com"}};
  });
  original.response = make<ResponseInfo>([](auto& r) {
    r.status_code = 200;
    r.set_cookies = {"a=1"};
  });
  original.tls = make<TlsInfo>([](auto& t) { t.client = TlsConnectionInfo{"TLSv1_3", {}, {}, {}}; });
  original.matched_rules = {rules::MatchedRule{"r1", std::nullopt, {}, "forward"}};
  original.timing_collector.emplace();
  original.timing_collector->record_stage(metrics::TimingStage::Dns, 5);

  SessionData copy = original;
  copy.request->headers.set("Host", "b.com");
  copy.response->set_cookies.push_back("b=2");
  copy.tls->client->version = "TLSv1_2";
  copy.matched_rules[0].rule_id = "r2";
  copy.timing_collector->record_stage(metrics::TimingStage::Dns, 9);

  EXPECT_EQ(*original.request->headers.find("Host"), "a.com");
  EXPECT_EQ(original.response->set_cookies, std::vector<std::string>{"a=1"});
  EXPECT_EQ(original.tls->client->version, "TLSv1_3");
  EXPECT_EQ(original.matched_rules[0].rule_id, "r1");
  EXPECT_EQ(original.timing_collector->stage(metrics::TimingStage::Dns).duration_ms, 5u);
  EXPECT_EQ(copy.timing_collector->stage(metrics::TimingStage::Dns).duration_ms, 9u);
}

}  // namespace
}  // namespace vantrel::core
