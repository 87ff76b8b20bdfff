#include "net/http_connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/scripted_peer.hpp"
#include "support/async_test.hpp"

namespace vantrel::net {
namespace {

utils::HostPort hp(std::string_view host, std::uint16_t port) { return utils::HostPort{utils::Host::parse(host), port}; }

namespace asio = boost::asio;
using testing_support::PeerLog;
using testing_support::Script;

TEST(HttpConnectTest, RequestBytes) {
  EXPECT_EQ(build_connect_request(hp("10.0.0.5", 8443), std::nullopt),
            "CONNECT 10.0.0.5:8443 HTTP/1.1\r\nHost: 10.0.0.5:8443\r\n\r\n");
  EXPECT_EQ(build_connect_request(hp("2001:db8::1", 443), std::nullopt),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
  EXPECT_EQ(build_connect_request(hp("example.test", 80), rules::ProxyAuth{"alice", "s3cret"}),
            "CONNECT example.test:80 HTTP/1.1\r\nHost: example.test:80\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
  // UTF-8 bytes as configured: "josé:pä" .
  EXPECT_EQ(build_connect_request(hp("a", 1), rules::ProxyAuth{"jos\u00e9", "p\u00e4"}),
            "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nProxy-Authorization: Basic am9zw6k6cMOk\r\n\r\n");
}

TEST(HttpConnectTest, FindHeadEnd) {
  auto at = [](std::string_view s) {
    return find_head_end(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(at("HTTP/1.1 200 OK\r\n\r\nrest"), 19u);
  EXPECT_EQ(at("HTTP/1.0 200 OK\n\nrest"), 17u);
  EXPECT_EQ(at("a\r\n\nb\n\n"), 4u);  // LF LF right after the CR LF
  EXPECT_EQ(at("\n\n"), 2u);
  EXPECT_EQ(at("HTTP/1.1 200 OK\r\n\r"), std::nullopt);
  EXPECT_EQ(at(""), std::nullopt);
}

struct ReplyCase {
  const char* name;
  std::vector<std::string> replies;
  const char* error;  // nullptr: success
};

std::string filler_head(std::size_t total, std::string_view end) {
  std::string head = "HTTP/1.1 200 OK\r\nX: ";
  head.append(total - head.size() - end.size(), 'a');
  head += end;
  return head;
}

// Printed by name: the default printer dumps the object's bytes, pointers
// included, so the listing would change from run to run.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class HttpConnectReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HttpConnectReplyTest, Judged) {
  const auto& c = GetParam();
  asio::io_context io;
  auto [client, proxy] = utils::make_duplex(io.get_executor(), 1 << 20);
  PeerLog log;
  asio::co_spawn(io, testing_support::play(*proxy, {Script{"\r\n\r\n", 0, c.replies, true}}, log), asio::detached);
  auto r = test::run_until_done(io, send_http_connect(*client, std::nullopt, hp("example.test", 443)));
  EXPECT_EQ(log.received, "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n");
  if (c.error == nullptr) {
    EXPECT_TRUE(r) << c.name << ": " << r.error();
  } else {
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

const std::string kTooLarge(8193, 'x');

INSTANTIATE_TEST_SUITE_P(
    Replies, HttpConnectReplyTest,
    ::testing::Values(
        ReplyCase{"established", {"HTTP/1.1 200 Connection established\r\n\r\n"}, nullptr},
        ReplyCase{"lf_only", {"HTTP/1.0 200 OK\n\n"}, nullptr},
        ReplyCase{"with_fields", {"HTTP/1.1 200 OK\r\nProxy-Agent: x\r\n\r\n"}, nullptr},
        ReplyCase{"split_bytewise", {"HTTP/1.1 2", "00 OK\r", "\n", "\r", "\n"}, nullptr},
        ReplyCase{"other_2xx", {"HTTP/1.1 204 No Content\r\n\r\n"}, nullptr},
        ReplyCase{"auth", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, "Downstream authentication failed"},
        ReplyCase{"forbidden", {"HTTP/1.1 403 Forbidden\r\n\r\n"},
                  "Downstream proxy failed: CONNECT request failed: HTTP/1.1 403 Forbidden"},
        // Judged by the status code, not by "200" somewhere in the line.
        ReplyCase{"200_in_reason", {"HTTP/1.1 403 Blocked 200 times\r\n\r\n"},
                  "Downstream proxy failed: CONNECT request failed: HTTP/1.1 403 Blocked 200 times"},
        ReplyCase{"407_in_reason", {"HTTP/1.1 502 Bad 407\r\n\r\n"},
                  "Downstream proxy failed: CONNECT request failed: HTTP/1.1 502 Bad 407"},
        ReplyCase{"not_http", {"SSH-2.0-OpenSSH 200\r\n\r\n"},
                  "Downstream proxy failed: CONNECT request failed: SSH-2.0-OpenSSH 200"},
        ReplyCase{"four_digits", {"HTTP/1.1 2000 OK\r\n\r\n"},
                  "Downstream proxy failed: CONNECT request failed: HTTP/1.1 2000 OK"},
        ReplyCase{"empty_first_line", {"\r\n\r\n"}, "Downstream proxy failed: CONNECT request failed: "},
        ReplyCase{"invalid_utf8", {"HTTP/1.1 500 \xff\r\n\r\n"},
                  "Downstream proxy failed: CONNECT request failed: HTTP/1.1 500 \xef\xbf\xbd"},
        ReplyCase{"closed_partial", {"HTTP/1.1 200 OK\r\n"},
                  "Downstream proxy failed: Connection closed while reading CONNECT response"},
        ReplyCase{"closed_at_once", {}, "Downstream proxy failed: Connection closed while reading CONNECT response"},
        ReplyCase{"too_large", {kTooLarge}, "Downstream proxy failed: CONNECT response too large"},
        ReplyCase{"too_large_split", {std::string(5000, 'x'), std::string(3193, 'x')},
                  "Downstream proxy failed: CONNECT response too large"},
        // The terminator completed by the byte that crosses the bound still ends the head.
        ReplyCase{"terminator_at_bound", {filler_head(8193, "\r\n\r\n")}, nullptr},
        ReplyCase{"terminator_split_at_bound", {filler_head(8193, "\r\n\r\n").substr(0, 8191), "\r\n"}, nullptr},
        ReplyCase{"terminator_past_bound", {filler_head(8194, "\r\n\r\n")},
                  "Downstream proxy failed: CONNECT response too large"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HttpConnectTest, BytesAfterTheHeadStayForTheTunnel) {
  for (bool split : {false, true}) {
    asio::io_context io;
    auto [client, proxy] = utils::make_duplex(io.get_executor());
    PeerLog log;
    std::vector<std::string> replies = split ? std::vector<std::string>{"HTTP/1.1 200 OK\r\n\r", "\nHELLO", " WORLD"}
                                             : std::vector<std::string>{"HTTP/1.1 200 OK\r\n\r\nHELLO WORLD"};
    asio::co_spawn(io, testing_support::play(*proxy, {Script{"\r\n\r\n", 0, replies, true}}, log), asio::detached);
    auto r = test::run_until_done(io, send_http_connect(*client, rules::ProxyAuth{"u", "p"}, hp("10.0.0.5", 8443)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(log.received, "CONNECT 10.0.0.5:8443 HTTP/1.1\r\nHost: 10.0.0.5:8443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    std::string rest;
    test::run_until_done(io, [](utils::EngineStream& s, std::string& out) -> asio::awaitable<void> {
      std::uint8_t buf[64];
      while (true) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buf), *n);
      }
    }(*client, rest));
    EXPECT_EQ(rest, "HELLO WORLD") << split;
  }
}

TEST(HttpConnectTest, HostileTargetTextsAreNotWritten) {
  asio::io_context io;
  auto [client, proxy] = utils::make_duplex(io.get_executor());
  const std::string hosts[] = {"a.test\r\nX-Injected: 1", "a b", std::string("a\0b", 3), "a\x7f"};
  for (const auto& h : hosts) {
    auto r = test::run_until_done(io, send_http_connect(*client, std::nullopt, hp(h, 443)));
    ASSERT_FALSE(r) << h;
    EXPECT_TRUE(r.error().to_string().starts_with("Downstream proxy failed: Invalid CONNECT target host: ")) << r.error();
    EXPECT_EQ(r.error().kind(), utils::ProxyError::Kind::DownstreamProxyFailed);
  }
}

}  // namespace
}  // namespace vantrel::net
