#include "net/local_destination.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/upstream_connect.hpp"
#include "support/async_test.hpp"
#include "support/fake_resolver.hpp"
#include "support/loopback_server.hpp"
#include "support/stream_reading.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = utils::ProxyError::Kind;

TEST(LocalDestinationTest, AddressTable) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.0.1", true},
      {"169.254.169.254", true},  // the cloud metadata address
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:0.0.0.0", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"169.253.255.255", false},
      {"169.255.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.20", false},
      {"1.1.1.1", false},
      {"fec0::1", false},
      {"fe7f::1", false},
      {"2001:db8::1", false},
      {"::2", false},
      {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_destination(asio::ip::make_address(c.address)), c.local) << c.address;
  }
}

TEST(LocalDestinationTest, PolicyFollowsTheConnectionFlagAndNamesTheRefusedAddress) {
  EXPECT_EQ(destination_policy(true), DestinationPolicy::AllowLocal);
  EXPECT_EQ(destination_policy(false), DestinationPolicy::RefuseLocal);

  const tcp::endpoint v6(asio::ip::make_address("fe80::1"), 8080);
  EXPECT_TRUE(check_destination(v6, DestinationPolicy::AllowLocal));
  EXPECT_TRUE(check_destination(tcp::endpoint(asio::ip::make_address("10.0.0.1"), 80), DestinationPolicy::RefuseLocal));
  auto refused = check_destination(v6, DestinationPolicy::RefuseLocal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ConnectionFailed);
  EXPECT_EQ(refused.error().to_string(),
            "Connection failed: destination [fe80::1]:8080 is a loopback or link-local address of this machine, which "
            "clients on other machines may not reach through the proxy");
}

// Counts connections; an HTTP CONNECT proxy when `proxy`, else a plain sink.
struct CountingServer {
  explicit CountingServer(bool proxy)
      : server([accepted = accepted, proxy](tcp::socket s) -> asio::awaitable<void> {
          ++*accepted;
          if (!proxy) co_return;
          std::string got;
          char buf[1024];
          while (got.find("\r\n\r\n") == std::string::npos) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            got.append(buf, n);
          }
          const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
          co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        }) {}
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  test::LoopbackServer server;
};

DownstreamHandle http_proxy(std::uint16_t port) {
  rules::DownstreamConfig c;
  c.proxy_type = rules::ProxyType::Http;
  c.host = "127.0.0.1";
  c.port = port;
  c.enabled = true;
  auto built = build_downstream_proxy(c);
  EXPECT_TRUE(built) << built.error();
  return std::make_shared<const DownstreamPair>(std::move(*built));
}

// Every road to a local address is checked on the address dialled; the
// downstream proxy's road is not checked.
TEST(LocalDestinationTest, ConnectorRefusesLocalAddressesBeforeDialling) {
  CountingServer origin(false);
  CountingServer proxy(true);
  const std::string port = std::to_string(origin.server.port());
  auto resolver = std::make_shared<test::FakeResolver>();
  resolver->answer("lan-name.test", {asio::ip::make_address("127.0.0.1")});
  rules::DnsConfigs mapped;
  mapped.global_hosts["mapped.test"] = rules::DnsHostEntry{"127.0.0.1", true};
  rules::DnsConfigs mapped_to_name;
  mapped_to_name.global_hosts["alias.test"] = rules::DnsHostEntry{"lan-name.test", true};

  struct Case {
    const char* name;
    std::string target;
    const rules::DnsConfigs* dns;
    std::optional<std::string> rule_dns;
    bool via_proxy;
    DestinationPolicy policy;
    bool refused;
  };
  const Case cases[] = {
      {"literal", "127.0.0.1:" + port, nullptr, std::nullopt, false, DestinationPolicy::RefuseLocal, true},
      {"name resolving to loopback", "lan-name.test:" + port, nullptr, std::nullopt, false,
       DestinationPolicy::RefuseLocal, true},
      {"DNS mapping", "mapped.test:" + port, &mapped, std::nullopt, false, DestinationPolicy::RefuseLocal, true},
      {"mapping to a name", "alias.test:" + port, &mapped_to_name, std::nullopt, false,
       DestinationPolicy::RefuseLocal, true},
      {"rule's DNS choice", "public.test:" + port, nullptr, "127.0.0.1", false, DestinationPolicy::RefuseLocal, true},
      {"loopback client", "lan-name.test:" + port, nullptr, std::nullopt, false, DestinationPolicy::AllowLocal,
       false},
      {"through the downstream proxy", "127.0.0.1:" + port, nullptr, std::nullopt, true,
       DestinationPolicy::RefuseLocal, false},
  };
  int dialled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const DownstreamHandle down = c.via_proxy ? http_proxy(proxy.server.port()) : nullptr;
    auto connected = test::run_until_done(
        io, connect_upstream(c.target, down, c.dns, c.rule_dns, UpstreamTimeouts{}, c.policy, resolver.get()));
    if (c.refused) {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error().to_string(),
                "Connection failed: destination 127.0.0.1:" + port +
                    " is a loopback or link-local address of this machine, which clients on other machines may not "
                    "reach through the proxy");
    } else {
      ASSERT_TRUE(connected) << connected.error();
      if (!c.via_proxy) ++dialled;
      // The peer closes once its handler ran, so its count is final here.
      EXPECT_TRUE(test::run_until_done(io, test::read_to_end(*connected->stream)));
    }
  }
  // A refused road never reached the origin (the fake proxy dials nothing itself).
  EXPECT_EQ(origin.accepted->load(), dialled);
  EXPECT_EQ(proxy.accepted->load(), 1);
}

}  // namespace
}  // namespace vantrel::net
