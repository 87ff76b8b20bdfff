// The rule matcher's request record, and the ALPN offered to destinations.
#include "protocols/engines/http1/rule_match.hpp"

#include <gtest/gtest.h>

#include "protocols/engines/mitm_tls_handshake.hpp"
#include "support/log_capture.hpp"

namespace vantrel::protocols {
namespace {

using Query = std::unordered_map<std::string, std::string>;

TEST(BuildRuleMatchRequestTest, SplitsPathAndQueryByteForByte) {
  struct Case {
    const char* target;
    const char* path;
    Query query;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", {}},
      {"/a?x=1&y=2", "/a", {{"x", "1"}, {"y", "2"}}},
      {"/a?x=1&x=2", "/a", {{"x", "2"}}},
      {"/a?", "/a", {{"", ""}}},
      {"/a?x=1&", "/a", {{"x", "1"}, {"", ""}}},
      {"/a?&&x", "/a", {{"", ""}, {"x", ""}}},
      {"/a?flag", "/a", {{"flag", ""}}},
      {"/a?k=v=w", "/a", {{"k", "v=w"}}},
      {"/a?=v", "/a", {{"", "v"}}},
      {"/a?q=a%20b+c", "/a", {{"q", "a%20b+c"}}},
      {"/a?b?c=1", "/a", {{"b?c", "1"}}},
      {"/a?X=1&x=2#f", "/a", {{"X", "1"}, {"x", "2#f"}}},
      {"", "", {}},
      {"?", "", {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http1::build_rule_match_request("http", "h", 80, c.target, {});
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
  }
}

TEST(BuildRuleMatchRequestTest, CopiesTheRestAndStartsAsGet) {
  utils::HeaderMap headers{{"Host", "example.com"}, {"X-Multi", "a, b"}, {"host", "other"}};
  auto r = http1::build_rule_match_request("https", "example.com", 8443, "/p?q=1", headers);
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.host, "example.com");
  EXPECT_EQ(r.port, std::optional<std::uint16_t>(8443));
  EXPECT_EQ(r.method, "GET");
  // Names stay exact: case variants are separate entries.
  EXPECT_EQ(r.headers, (Query{{"Host", "example.com"}, {"X-Multi", "a, b"}, {"host", "other"}}));
}

TEST(UpstreamAlpnTest, OffersFollowTheClientSide) {
  testing_support::LogCapture logs;
  using enum AlpnProtocol;
  EXPECT_EQ(upstream_alpn_protocols(std::nullopt, "c1"), (std::vector{Http2, Http11}));
  EXPECT_EQ(upstream_alpn_protocols(Http2, "c2"), (std::vector{Http2, Http11}));
  EXPECT_EQ(upstream_alpn_protocols(Http11, "c3"), (std::vector{Http11}));
  EXPECT_EQ(upstream_alpn_protocols(None, "c4"), (std::vector{Http11}));

  const auto messages = logs.messages("vantrel_protocols::engines::mitm_tls_handshake");
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "[c1][TLS-S] 未指定 ALPN 偏好，向服务器请求 HTTP/2 和 HTTP/1.1",
                          "[c3][TLS-S] 客户端使用 HTTP/1.1，只向服务器请求 HTTP/1.1",
                          "[c4][TLS-S] 客户端未协商 ALPN，按 HTTP/1.1 链路仅请求 HTTP/1.1",
                      }));
  for (const auto& line : logs.lines()) {
    if (line.find("mitm_tls_handshake") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("DEBUG ")) << line;
    }
  }
  EXPECT_EQ(alpn_protocol_name(Http2), "h2");
  EXPECT_EQ(alpn_protocol_name(Http11), "http/1.1");
  EXPECT_EQ(alpn_protocol_name(None), "");
}

}  // namespace
}  // namespace vantrel::protocols
