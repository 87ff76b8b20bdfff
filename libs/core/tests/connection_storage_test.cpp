#include "core/connection_storage.hpp"

#include <gtest/gtest.h>

#include "utils/json/parse.hpp"

namespace vantrel::core {
namespace {

json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

TEST(SocketAddrTest, TextForms) {
  struct Case {
    const char* input;
    const char* text;  // nullptr: rejected
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:8a", nullptr},
      {"01.2.3.4:80", nullptr},
      {"1.2.3:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]80", nullptr},
      {"[::1]:", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"a.test:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_addr(c.input);
    if (c.text == nullptr) {
      ASSERT_FALSE(a) << c.input;
      EXPECT_EQ(a.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(a) << c.input;
      EXPECT_EQ(a->to_string(), c.text);
    }
  }
  EXPECT_EQ(json::to_json(SocketAddr{"::1", 9}), R"("[::1]:9")");
  EXPECT_EQ(json::from_value<SocketAddr>(j(R"("[::1]:9")")).value(), (SocketAddr{"::1", 9}));
  EXPECT_EQ(json::from_value<SocketAddr>(j("9")).error(), "invalid type: integer `9`, expected socket address");
}

TEST(ConnectionStateTest, WireAndStoredTexts) {
  EXPECT_EQ(json::to_json(ConnectionState::Active), R"("Active")");
  EXPECT_EQ(json::to_json(ConnectionState::Completed), R"("Completed")");
  EXPECT_EQ(stored_state_text(ConnectionState::Active), "active");
  EXPECT_EQ(stored_state_text(ConnectionState::Completed), "completed");
  EXPECT_EQ(parse_stored_state("active"), ConnectionState::Active);
  EXPECT_EQ(parse_stored_state("completed"), ConnectionState::Completed);
  for (const char* other : {"Active", "Completed", "closed", "", "active "}) {
    EXPECT_FALSE(parse_stored_state(other)) << other;
  }
}

TEST(DetectedProtocolTest, DisplayNames) {
  EXPECT_EQ(display_name(DetectedProtocol::Http1), "HTTP/1.1");
  EXPECT_EQ(display_name(DetectedProtocol::Tls), "TLS");
  EXPECT_EQ(display_name(DetectedProtocol::Socks5), "SOCKS5");
  EXPECT_EQ(display_name(DetectedProtocol::Unknown), "Unknown");
}

TEST(ConnectionStatsTest, Golden) {
  EXPECT_EQ(json::to_json(ConnectionStats{}), R"({"total":0,"active":0,"completed":0,"by_protocol":{}})");
  ConnectionStats s{18446744073709551615ull, 2, 1, {{"HTTPS", 2}, {"http", 18446744073709551615ull}}};
  EXPECT_EQ(json::to_json(s),
            R"({"total":18446744073709551615,"active":2,"completed":1,)"
            R"("by_protocol":{"HTTPS":2,"http":18446744073709551615}})");
}

TEST(ConnectionFilterTest, DebugText) {
  EXPECT_EQ(debug_text(ConnectionFilter{}),
            "ConnectionFilter { state: None, protocol: None, client_addr: None, limit: None, offset: None }");
  EXPECT_EQ(debug_text(ConnectionFilter{"active", "h\"s", std::nullopt, 0, 18446744073709551615ull}),
            "ConnectionFilter { state: Some(\"active\"), protocol: Some(\"h\\\"s\"), client_addr: None, "
            "limit: Some(0), offset: Some(18446744073709551615) }");
}

}  // namespace
}  // namespace vantrel::core
