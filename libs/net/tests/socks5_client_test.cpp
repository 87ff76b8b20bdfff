#include "net/socks5_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/scripted_peer.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"

namespace vantrel::net {
namespace {

utils::HostPort hp(std::string_view host, std::uint16_t port) { return utils::HostPort{utils::Host::parse(host), port}; }

namespace asio = boost::asio;
using testing_support::bytes;
using testing_support::PeerLog;
using testing_support::Script;

using testing_support::text;

TEST(Socks5ClientTest, ConnectRequestBytes) {
  EXPECT_EQ(text(build_socks5_connect(hp("10.0.0.5", 443)).value()),
            bytes({0x05, 0x01, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01, 0xBB}));
  EXPECT_EQ(text(build_socks5_connect(hp("::1", 80)).value()),
            bytes({0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50}));
  EXPECT_EQ(text(build_socks5_connect(hp("example.com", 443)).value()),
            bytes({0x05, 0x01, 0x00, 0x03, 0x0B}) + "example.com" + bytes({0x01, 0xBB}));
  // Brackets make it a name, sent as written.
  EXPECT_EQ(text(build_socks5_connect(hp("[::1]", 80)).value()),
            bytes({0x05, 0x01, 0x00, 0x03, 0x05}) + "[::1]" + bytes({0x00, 0x50}));
  // A NUL byte ends the text for the address parser, not for the proxy.
  const std::string nul_v4("10.0.0.5\0x", 10);
  EXPECT_EQ(text(build_socks5_connect(hp(nul_v4, 80)).value()),
            bytes({0x05, 0x01, 0x00, 0x03, 0x0A}) + nul_v4 + bytes({0x00, 0x50}));
  const std::string nul_v6("::1\0", 4);
  EXPECT_EQ(text(build_socks5_connect(hp(nul_v6, 80)).value()),
            bytes({0x05, 0x01, 0x00, 0x03, 0x04}) + nul_v6 + bytes({0x00, 0x50}));
  EXPECT_EQ(build_socks5_connect(hp(std::string(255, 'a'), 1)).value().size(), 4u + 1 + 255 + 2);
  auto too_long = build_socks5_connect(hp(std::string(256, 'a'), 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), utils::ProxyError::Kind::DownstreamProxyFailed);
}

const std::string kGreetNoAuth = bytes({0x05, 0x01, 0x00});
const std::string kGreetAuth = bytes({0x05, 0x02, 0x00, 0x02});
const std::string kConnect = bytes({0x05, 0x01, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01, 0xBB});
const std::string kOkReply = bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90});

struct Run {
  utils::Result<void> result;
  std::string sent;
  std::string left;  // what the client can read afterwards
};

Run run(std::vector<Script> steps, std::optional<rules::ProxyAuth> auth) {
  asio::io_context io;
  auto [client, proxy] = utils::make_duplex(io.get_executor());
  PeerLog log;
  asio::co_spawn(io, testing_support::play(*proxy, std::move(steps), log), asio::detached);
  Run out{test::run_until_done(io, socks5_handshake(*client, auth, hp("10.0.0.5", 443))), {}, {}};
  test::run_until_done(io, [](utils::EngineStream& s, std::string& rest) -> asio::awaitable<void> {
    (void)co_await s.shutdown_write();
    std::uint8_t buf[512];
    while (true) {
      auto n = co_await s.read_some(buf);
      if (!n || *n == 0) break;
      rest.append(reinterpret_cast<const char*>(buf), *n);
    }
  }(*client, out.left));
  out.sent = log.received;
  return out;
}

TEST(Socks5ClientTest, WithoutCredentials) {
  auto r = run({{"", 3, {bytes({0x05, 0x00})}, false}, {"", 10, {kOkReply + "HELLO"}, true}}, std::nullopt);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.sent, kGreetNoAuth + kConnect);
  EXPECT_EQ(r.left, "HELLO");
}

TEST(Socks5ClientTest, WithCredentials) {
  const rules::ProxyAuth auth{"user", "pässword"};
  const std::string sub = bytes({0x01, 4}) + "user" + bytes({9}) + "pässword";
  // The replies arrive split, the tunnel bytes together with the reply's end.
  auto r = run({{"", 4, {bytes({0x05}), bytes({0x02})}, false},
                {"", sub.size(), {bytes({0x01, 0x00})}, false},
                {"", 10, {kOkReply.substr(0, 3), kOkReply.substr(3) + "DATA"}, true}},
               auth);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.sent, kGreetAuth + sub + kConnect);
  EXPECT_EQ(r.left, "DATA");

  // Credentials configured but no authentication chosen: no sub-negotiation.
  r = run({{"", 4, {bytes({0x05, 0x00})}, false}, {"", 10, {kOkReply}, true}}, auth);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.sent, kGreetAuth + kConnect);
}

TEST(Socks5ClientTest, BoundAddressForms) {
  const std::string domain_reply = bytes({0x05, 0x00, 0x00, 0x03, 4}) + "host" + bytes({0, 80});
  const std::string empty_domain = bytes({0x05, 0x00, 0x00, 0x03, 0, 0, 80});
  const std::string v6_reply = bytes({0x05, 0x00, 0x00, 0x04}) + std::string(16, '\0') + bytes({0, 80});
  for (const auto& reply : {domain_reply, empty_domain, v6_reply}) {
    auto r = run({{"", 3, {bytes({0x05, 0x00})}, false}, {"", 10, {reply + "X"}, true}}, std::nullopt);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.left, "X");
  }
}

TEST(Socks5ClientTest, Failures) {
  const rules::ProxyAuth auth{"u", "p"};
  const std::string sub = bytes({0x01, 1, 'u', 1, 'p'});
  struct Case {
    const char* name;
    std::vector<Script> steps;
    bool with_auth;
    const char* error;
    const char* left = "";  // bytes the client did not read
  };
  const Case cases[] = {
      {"version", {{"", 3, {bytes({0x04, 0x00})}, true}}, false,
       "Downstream proxy failed: Invalid SOCKS5 version in response: expected 0x05, got 0x04"},
      {"no_acceptable", {{"", 3, {bytes({0x05, 0xFF})}, true}}, false, "Downstream authentication failed"},
      {"auth_without_credentials", {{"", 3, {bytes({0x05, 0x02})}, true}}, false,
       "Downstream proxy failed: Proxy requires authentication but no credentials provided"},
      {"unknown_method", {{"", 3, {bytes({0x05, 0x01})}, true}}, false,
       "Downstream proxy failed: Unknown auth method selected: 0x01"},
      {"auth_version", {{"", 4, {bytes({0x05, 0x02})}, false}, {"", sub.size(), {bytes({0x05, 0x00})}, true}}, true,
       "Downstream proxy failed: Invalid SOCKS5 auth version in response: expected 0x01, got 0x05"},
      {"auth_refused", {{"", 4, {bytes({0x05, 0x02})}, false}, {"", sub.size(), {bytes({0x01, 0x01})}, true}}, true,
       "Downstream authentication failed"},
      {"connect_version", {{"", 3, {bytes({0x05, 0x00})}, false}, {"", 10, {bytes({0x06, 0x00, 0x00, 0x01})}, true}},
       false, "Downstream proxy failed: Invalid SOCKS5 version in CONNECT response: expected 0x05, got 0x06"},
      {"connect_refused", {{"", 3, {bytes({0x05, 0x00})}, false}, {"", 10, {bytes({0x05, 0x05, 0x00, 0x01})}, true}},
       false, "Downstream proxy failed: SOCKS5 CONNECT failed with reply code: 0x05"},
      {"connect_reply_ff", {{"", 3, {bytes({0x05, 0x00})}, false}, {"", 10, {bytes({0x05, 0xFF, 0x00, 0x01})}, true}},
       false, "Downstream proxy failed: SOCKS5 CONNECT failed with reply code: 0xff"},
      // Exactly 4 bytes are read before the address type is refused.
      {"unknown_atyp",
       {{"", 3, {bytes({0x05, 0x00})}, false}, {"", 10, {bytes({0x05, 0x00, 0x00, 0x02, 9, 9})}, true}}, false,
       "Downstream proxy failed: Unknown address type in SOCKS5 response: 0x02", "\x09\x09"},
      {"truncated_reply", {{"", 3, {bytes({0x05, 0x00})}, false}, {"", 10, {bytes({0x05, 0x00, 0x00})}, true}}, false,
       "Downstream proxy failed: Connection closed while reading from stream"},
      {"truncated_address", {{"", 3, {bytes({0x05, 0x00})}, false}, {"", 10, {bytes({0x05, 0x00, 0x00, 0x01, 1, 2})}, true}},
       false, "Downstream proxy failed: Connection closed while reading from stream"},
      {"closed_at_greeting", {{"", 3, {}, true}}, false,
       "Downstream proxy failed: Connection closed while reading from stream"},
      {"half_selection", {{"", 3, {bytes({0x05})}, true}}, false,
       "Downstream proxy failed: Connection closed while reading from stream"},
  };
  for (const auto& c : cases) {
    auto r = run(c.steps, c.with_auth ? std::optional(auth) : std::nullopt);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().to_string(), c.error) << c.name;
    EXPECT_EQ(r.left, c.left) << c.name;
  }
}

TEST(Socks5ClientTest, OverlongCredentialsAreRefusedBeforeSending) {
  auto r = run({{"", 1, {}, true}}, rules::ProxyAuth{std::string(256, 'u'), "p"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind(), utils::ProxyError::Kind::DownstreamProxyFailed);
  EXPECT_EQ(r.sent, "");
}

}  // namespace
}  // namespace vantrel::net
