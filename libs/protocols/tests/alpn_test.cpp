// The application protocols offered to destinations.
#include "protocols/engines/alpn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace vantrel::protocols {
namespace {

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
