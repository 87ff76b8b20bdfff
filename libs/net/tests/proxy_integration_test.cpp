// Against real proxies: tinyproxy for HTTP CONNECT with Basic authentication,
// microsocks for SOCKS5 with a user name and password.
#include <gtest/gtest.h>

#include "net/downstream.hpp"
#include "net/tests/real_proxies.hpp"
#include "support/log_capture.hpp"
#include "support/async_test.hpp"
#include "support/origin_server.hpp"

namespace vantrel::net {
namespace {

utils::HostPort hp(std::string_view host, std::uint16_t port) { return utils::HostPort{utils::Host::parse(host), port}; }

namespace asio = boost::asio;
using testing::start_microsocks;
using testing::start_tinyproxy;

DownstreamProxy proxy_at(ProxyType type, std::uint16_t port, std::optional<ProxyAuth> auth) {
  DownstreamConfig c;
  c.proxy_type = type;
  c.host = "127.0.0.1";
  c.port = port;
  c.auth = std::move(auth);
  auto p = DownstreamProxy::create(c);
  EXPECT_TRUE(p) << p.error();
  return std::move(*p);
}

// One GET through the tunnel; the origin's answer, read to its close.
asio::awaitable<std::string> get_through(utils::EngineStream& tunnel, std::uint16_t origin_port) {
  const std::string request =
      "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port) + "\r\nConnection: close\r\n\r\n";
  auto w = co_await tunnel.write_all(request);
  if (!w) co_return "write failed: " + w.error().to_string();
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  while (true) {
    auto n = co_await tunnel.read_some(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

class RealProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { origin_.add_fixed("/hello", test::FixedResponse{200, "OK", {}, "hello through the proxy"}); }
  test::OriginServer origin_;
  asio::io_context io_;
};

TEST_F(RealProxyTest, TinyproxyConnectWithBasicAuth) {
  std::string skip;
  auto tinyproxy = start_tinyproxy("alice", "s3cret-pw", skip);
  if (!tinyproxy && !skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(tinyproxy) << "tinyproxy did not start";

  testing_support::LogCapture logs("debug");
  auto good = proxy_at(ProxyType::Http, tinyproxy->port, ProxyAuth{"alice", "s3cret-pw"});
  auto tunnel = test::run_until_done(io_, connect_via_downstream_proxy(good, hp("127.0.0.1", origin_.port())));
  ASSERT_TRUE(tunnel) << tunnel.error();
  const std::string answer = test::run_until_done(io_, get_through(**tunnel, origin_.port()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_NE(answer.find("hello through the proxy"), std::string::npos) << answer;
  // The origin saw our request only: the CONNECT head stayed with the proxy.
  ASSERT_EQ(origin_.request_heads().size(), 1u);
  EXPECT_TRUE(origin_.request_heads()[0].starts_with("GET /hello HTTP/1.1\r\n"));

  // Without credentials tinyproxy answers 407; a wrong password gets its 401,
  // which is a refused CONNECT like any other status.
  auto none = proxy_at(ProxyType::Http, tinyproxy->port, std::nullopt);
  auto r = test::run_until_done(io_, connect_via_downstream_proxy(none, hp("127.0.0.1", origin_.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Downstream authentication failed");
  auto wrong = proxy_at(ProxyType::Http, tinyproxy->port, ProxyAuth{"alice", "wrong"});
  r = test::run_until_done(io_, connect_via_downstream_proxy(wrong, hp("127.0.0.1", origin_.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Downstream proxy failed: CONNECT request failed: HTTP/1.0 401 Unauthorized");
  EXPECT_FALSE(logs.contains("s3cret-pw")) << logs.joined();
}

TEST_F(RealProxyTest, MicrosocksWithUserAndPassword) {
  std::string skip;
  auto microsocks = start_microsocks("bob", "s0cks-pw", skip);
  if (!microsocks && !skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(microsocks) << "microsocks did not start";

  auto good = proxy_at(ProxyType::Socks5, microsocks->port, ProxyAuth{"bob", "s0cks-pw"});
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto tunnel = test::run_until_done(io_, connect_via_downstream_proxy(good, hp(host, origin_.port())));
    ASSERT_TRUE(tunnel) << host << ": " << tunnel.error();
    const std::string answer = test::run_until_done(io_, get_through(**tunnel, origin_.port()));
    EXPECT_NE(answer.find("hello through the proxy"), std::string::npos) << host << ": " << answer;
  }

  auto wrong = proxy_at(ProxyType::Socks5, microsocks->port, ProxyAuth{"bob", "nope"});
  auto r = test::run_until_done(io_, connect_via_downstream_proxy(wrong, hp("127.0.0.1", origin_.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Downstream authentication failed");

  auto none = proxy_at(ProxyType::Socks5, microsocks->port, std::nullopt);
  r = test::run_until_done(io_, connect_via_downstream_proxy(none, hp("127.0.0.1", origin_.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Downstream authentication failed");
}

}  // namespace
}  // namespace vantrel::net
