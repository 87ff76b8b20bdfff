#include "core/session.hpp"

#include <gtest/gtest.h>

#include "utils/debug_format.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::core {
namespace {

TEST(SessionStateTest, TextsBothWays) {
  const std::pair<SessionState, const char*> table[] = {
      {SessionState::Started, "started"},
      {SessionState::TcpConnected, "tcp_connected"},
      {SessionState::TlsHandshaking, "tls_handshaking"},
      {SessionState::TlsEstablished, "tls_established"},
      {SessionState::DnsResolving, "dns_resolving"},
      {SessionState::DnsResolved, "dns_resolved"},
      {SessionState::RequestReceived, "request_received"},
      {SessionState::ResponseReceiving, "response_receiving"},
      {SessionState::ResponseReceived, "response_received"},
      {SessionState::Completed, "completed"},
  };
  for (const auto& [state, text] : table) {
    EXPECT_EQ(session_state_text(state), text);
    EXPECT_EQ(parse_session_state(text), state);
  }
  // Exact and case-sensitive; the store lists an unknown stored text as completed.
  for (const char* other : {"Completed", " completed", "completed ", "", "TCP_CONNECTED", "done"}) {
    EXPECT_FALSE(parse_session_state(other)) << other;
    EXPECT_EQ(session_state_or_completed(other), SessionState::Completed) << other;
  }
  EXPECT_EQ(session_state_or_completed("dns_resolving"), SessionState::DnsResolving);
}

TEST(StatItemTest, Golden) {
  EXPECT_EQ(json::to_json(StatItem{"a.test", "a.test", 3}), R"({"value":"a.test","label":"a.test","count":3})");
  EXPECT_EQ(json::to_json(StatItem{"", "", -9223372036854775807 - 1}),
            R"({"value":"","label":"","count":-9223372036854775808})");
  EXPECT_EQ(json::to_json(StatItem{"r\t1", "Rule \"1\"", 9223372036854775807}),
            R"({"value":"r\t1","label":"Rule \"1\"","count":9223372036854775807})");
}

TEST(SessionFilterTest, DebugText) {
  EXPECT_EQ(debug_text(SessionFilter{}),
            "SessionFilter { domain: None, method: None, status_code: None, time_range: None, page: None, "
            "page_size: None, sort_by: None, sort_order: None, is_pinned: None, is_important: None }");
  SessionFilter f;
  f.method = "GET";
  f.status_code = 404;
  f.time_range = std::array<std::uint64_t, 2>{1, 18446744073709551615ull};
  f.is_pinned = false;
  EXPECT_EQ(debug_text(f),
            "SessionFilter { domain: None, method: Some(\"GET\"), status_code: Some(404), "
            "time_range: Some((1, 18446744073709551615)), page: None, page_size: None, sort_by: None, "
            "sort_order: None, is_pinned: Some(false), is_important: None }");
}

constexpr const char* kTimingZero =
    R"({"timestamp_accepted_ms":0,"timestamp_mitm_cert_ready_ms":0,"timestamp_upstream_connect_start_ms":0,)"
    R"("timestamp_upstream_connected_ms":0,"timestamp_tls_handshake_start_ms":0,"timestamp_tls_handshake_end_ms":0,)"
    R"("dns_ms":0,"tcp_ms":0,"tls_ms":0,"ttfb_ms":0,"download_ms":0,"total_ms":0})";
constexpr const char* kRequestEmpty =
    R"({"method":"","url":"","headers":{},"http_version":null,"body_size":null,"body_truncated":false,)"
    R"("content_length":null,"body_storage":null,"body_type":null,"body":null})";
constexpr const char* kResponseEmpty =
    R"({"status_code":0,"status_message":null,"headers":{},"set_cookies":[],"http_version":null,)"
    R"("body_size":null,"body_truncated":false,"content_length":null,"body_storage":null,"body_type":null,)"
    R"("body":null,"is_streaming":null,"response_cancelled":null,"ssl":null})";

TEST(SessionSummaryTest, EmptyRowWritesEveryKeyInOrder) {
  EXPECT_EQ(json::to_json(SessionSummary{}),
            std::string(R"({"id":"","connection_id":"","protocol":"","method":"","url":"","domain":"",)"
                        R"("status_code":0,"state":"","proxy_protocol":"","error":false,"error_msg":null,)"
                        R"("created_at":0,"completed_at":null,"timing":)") +
                kTimingZero +
                R"(,"client_ip":null,"client_port":null,"process_id":null,"process_name":null,)"
                R"("process_icon_path":null,"downstream_proxy_ip":null,"downstream_proxy_port":null,)"
                R"("server_ip":null,"server_port":null,"is_bypass":false,"dns_source":null,"matched_rules":[],)"
                R"("user_agent":null,"tls_info":null,"request":)" +
                kRequestEmpty + R"(,"response":)" + kResponseEmpty +
                R"(,"resource_type":null,"is_pinned":false,"is_important":false,"note":null,"colors":null})");
}

SessionSummary full_row() {
  SessionSummary s;
  s.id = "s1";
  s.connection_id = "c1";
  s.protocol = "HTTPS";
  s.method = "GET";
  s.url = "https://a.test/p?q=\"x\"";
  s.domain = "a.test";
  s.status_code = 65535;
  s.state = std::string(session_state_text(SessionState::Completed));
  s.proxy_protocol = "http";
  s.error = true;
  s.error_msg = "line\nbreak\x01";
  s.created_at = 18446744073709551615ull;
  s.completed_at = 1700000001000;
  s.timing.dns_ms = 3;
  s.client_ip = "127.0.0.1";
  s.client_port = "50000";
  s.process_id = "42";
  s.process_name = "curl";
  s.process_icon_path = "/home/u/.cache/vantrel/icons/curl.png";
  s.downstream_proxy_ip = "10.0.0.1";
  s.downstream_proxy_port = "7890";
  s.server_ip = "::1";
  s.server_port = "443";
  s.is_bypass = true;
  s.dns_source = "rule";
  s.matched_rules.push_back(rules::MatchedRule{"r1", std::nullopt, {"domain: a.test"}, "forward"});
  s.user_agent = "curl/8";
  s.tls_info = TlsInfo{};
  s.tls_info->sni = "a.test";
  s.request.method = "GET";
  s.request.headers = {{"Host", "a.test"}};
  s.response.status_code = 200;
  s.resource_type = "document";
  s.is_pinned = true;
  s.is_important = true;
  s.note = "caf\xc3\xa9";
  s.colors = "red";
  return s;
}

TEST(SessionSummaryTest, FullRowRoundTrips) {
  const auto s = full_row();
  const std::string text = json::to_json(s);
  EXPECT_TRUE(text.starts_with(
      R"({"id":"s1","connection_id":"c1","protocol":"HTTPS","method":"GET","url":"https://a.test/p?q=\"x\"",)"
      R"("domain":"a.test","status_code":65535,"state":"completed","proxy_protocol":"http","error":true,)"
      R"("error_msg":"line\nbreak\u0001","created_at":18446744073709551615,)"))
      << text;
  EXPECT_NE(text.find(R"("completed_at":1700000001000,"timing":{"timestamp_accepted_ms":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("server_port":"443","is_bypass":true,"dns_source":"rule","matched_rules":[{"rule_id":"r1",)"
                      R"("rule_name":null,"matched_conditions":["domain: a.test"],"action_type":"forward"}],)"
                      R"("user_agent":"curl/8","tls_info":{"sni":"a.test",)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(,"resource_type":"document","is_pinned":true,"is_important":true,"note":"café",)"
                      R"("colors":"red"})"),
            std::string::npos);
  auto back = json::from_value<SessionSummary>(json::parse(text).value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SessionListResponseTest, Golden) {
  EXPECT_EQ(serialize_session_list(SessionListResponse{}), R"({"sessions":[],"total":0,"page":1,"page_size":200})");
  SessionListResponse list{{SessionSummary{}}, 18446744073709551615ull, 3, 50};
  const std::string text = serialize_session_list(list);
  EXPECT_TRUE(text.starts_with(R"({"sessions":[{"id":"",)")) << text;
  EXPECT_TRUE(text.ends_with(R"("colors":null}],"total":18446744073709551615,"page":3,"page_size":50})")) << text;
}

TEST(SessionDetailResponseTest, Golden) {
  EXPECT_EQ(serialize_session_detail(SessionDetailResponse{}),
            std::string(R"({"id":"","connection_id":"","protocol":"","method":"","url":"","status_code":0,)"
                        R"("request_headers":{},"response_headers":{},"timing":)") +
                kTimingZero +
                R"(,"timing_detail":null,"tls":null,"proxy":null,"request":null,"response":null,"dns":null,)"
                R"("created_at":0,"has_request_body":false,"has_response_body":false,"client_ip":null,)"
                R"("client_port":null,"process_id":null,"process_name":null,"user_agent":null})");

  SessionDetailResponse d;
  d.id = "s1";
  d.status_code = 204;
  // Header maps keep the order in which the map yields them, case variants apart.
  d.request_headers = {{"Host", "a.test"}, {"x-b", "2"}, {"X-B", "3"}};
  d.response_headers = {{"Set-Cookie", "a=\"1\""}};
  d.timing_detail = metrics::StageTiming{};
  d.timing_detail->dns_ms = 0;
  d.dns = DnsResult{"a.test", "127.0.0.1", 2, DnsSource::Rule};
  d.created_at = 1700000000000;
  d.has_response_body = true;
  const std::string text = serialize_session_detail(d);
  EXPECT_NE(text.find(R"("status_code":204,"request_headers":{"Host":"a.test","x-b":"2","X-B":"3"},)"
                      R"("response_headers":{"Set-Cookie":"a=\"1\""},)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("timing_detail":{"dns_ms":0,"tcp_ms":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("dns":{"domain":"a.test","ip":"127.0.0.1","duration_ms":2,"source":"rule"},)"
                      R"("created_at":1700000000000,"has_request_body":false,"has_response_body":true,)"),
            std::string::npos);
}

TEST(BodyTypeTest, PlainStrings) {
  EXPECT_EQ(json::to_json(BodyType::Request), R"("Request")");
  EXPECT_EQ(json::to_json(BodyType::Response), R"("Response")");
  EXPECT_EQ(read_body_type(json::Value("Response")).value(), BodyType::Response);
  EXPECT_EQ(read_body_type(json::Value("response")).error(),
            "unknown variant `response`, expected `Request` or `Response`");
  // Log lines print the body type inside records as its bare name.
  EXPECT_EQ(utils::debug::to_string(std::optional<BodyType>(BodyType::Request)), "Some(Request)");
}

}  // namespace
}  // namespace vantrel::core
