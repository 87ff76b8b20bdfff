#include "core/engine_support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vantrel::core {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(EngineSupportTest, PrintedNames) {
  EXPECT_EQ(debug_name(SessionPhase::ConnectTunnel), "ConnectTunnel");
  EXPECT_EQ(debug_name(SessionPhase::TlsHandshake), "TlsHandshake");
  EXPECT_EQ(debug_name(SessionPhase::HttpRequest), "HttpRequest");
  EXPECT_EQ(debug_name(DnsSource::SystemResolver), "SystemResolver");
  EXPECT_EQ(debug_name(DnsSource::GlobalConfig), "GlobalConfig");
  EXPECT_EQ(debug_name(DnsSource::Rule), "Rule");
  // The printed and the stored names differ.
  EXPECT_EQ(as_str(DnsSource::GlobalConfig), "global_config");
}

TEST(EngineSupportTest, ReasonPhraseOnlyAbsentIsAnError) {
  EXPECT_EQ(require_reason_phrase("Not Found").value(), "Not Found");
  EXPECT_EQ(require_reason_phrase("").value(), "");
  auto missing = require_reason_phrase(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), utils::ProxyError::Kind::InvalidHttpResponse);
  EXPECT_EQ(missing.error().to_string(), "Invalid HTTP response: Missing reason phrase");
}

TEST(EngineSupportTest, TcpStreamTakenOnce) {
  std::optional<std::unique_ptr<int>> slot = std::make_unique<int>(7);
  auto first = require_tcp_stream(std::exchange(slot, std::nullopt));
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 7);

  auto second = require_tcp_stream(std::exchange(slot, std::nullopt));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), utils::ProxyError::Kind::Internal);
  EXPECT_EQ(second.error().to_string(), "Internal error: TCP stream missing in ProxyContext");
}

TEST(EngineSupportTest, RejectReasonDefault) {
  EXPECT_EQ(reject_reason_or_default("blocked by rule"), "blocked by rule");
  EXPECT_EQ(reject_reason_or_default(""), "");
  EXPECT_EQ(reject_reason_or_default(std::nullopt), "Request rejected with network error");
}

TEST(EngineSupportTest, ConnectReplyFailures) {
  using Convert = utils::Result<void> (*)(utils::Result<void>);
  struct Case {
    Convert convert;
    utils::ProxyError error;
    const char* display;
  };
  const Case cases[] = {
      {connect_reply_send_error, utils::ProxyError::io("broken pipe"),
       "Connection failed: 发送 CONNECT 响应失败: broken pipe"},
      {connect_reply_flush_error, utils::ProxyError::io("connection reset"),
       "Connection failed: 刷新 CONNECT 响应失败: connection reset"},
      // Not an I/O error: its whole display text is the description.
      {connect_reply_send_error, utils::ProxyError::tls_handshake_failed("alert"),
       "Connection failed: 发送 CONNECT 响应失败: TLS handshake failed: alert"},
  };
  for (const Case& c : cases) {
    auto r = c.convert(utils::fail(c.error));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), utils::ProxyError::Kind::ConnectionFailed);
    EXPECT_EQ(r.error().to_string(), c.display);
  }
  EXPECT_TRUE(connect_reply_send_error({}));
  EXPECT_TRUE(connect_reply_flush_error({}));
}

TEST(EngineSupportTest, SocketAddressTexts) {
  EXPECT_EQ(to_string_opt(tcp::endpoint(make_address("127.0.0.1"), 8080)), "127.0.0.1:8080");
  EXPECT_EQ(to_string_opt(tcp::endpoint(make_address("::1"), 443)), "[::1]:443");
  EXPECT_EQ(to_string_opt(tcp::endpoint(make_address("2001:db8::7"), 0)), "[2001:db8::7]:0");
  EXPECT_EQ(to_string_opt(std::nullopt), std::nullopt);

  EXPECT_EQ(to_socket_addr(tcp::endpoint(make_address("::1"), 5000)), (SocketAddr{"::1", 5000}));
  EXPECT_EQ(to_socket_addr(tcp::endpoint(make_address("192.0.2.7"), 443)).to_string(), "192.0.2.7:443");
}

TEST(EngineSupportTest, AuthSchemeIsAlwaysBasic) {
  EXPECT_EQ(auth_scheme_label(rules::ProxyAuth{"user", "secret"}), "basic");
  EXPECT_EQ(auth_scheme_label(rules::ProxyAuth{}), "basic");
  EXPECT_EQ(auth_scheme_label(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vantrel::core
