#include "core/session.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel::core
