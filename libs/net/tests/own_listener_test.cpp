#include "net/own_listener.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/upstream_connect.hpp"
#include "support/async_test.hpp"
#include "support/fake_resolver.hpp"
#include "support/loopback_server.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using Kind = utils::ProxyError::Kind;

tcp::endpoint ep(const char* address, std::uint16_t port) { return {make_address(address), port}; }

TEST(OwnListenerTest, WhichDestinationsReachWhichListener) {
  // This machine's interfaces as getifaddrs would list them.
  const std::vector<asio::ip::address> machine = {make_address("127.0.0.1"), make_address("192.168.7.20"),
                                                  make_address("::1"), make_address("2001:db8::7")};
  struct Case {
    const char* listener;
    const char* destination;
    bool reached;
  };
  const Case cases[] = {
      // A wildcard listener answers on every address of the machine.
      {"0.0.0.0", "127.0.0.1", true},
      {"0.0.0.0", "127.0.0.2", true},
      {"0.0.0.0", "192.168.7.20", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"0.0.0.0", "::ffff:127.0.0.1", true},
      {"0.0.0.0", "::ffff:192.168.7.20", true},
      {"0.0.0.0", "192.168.7.21", false},
      {"0.0.0.0", "::1", false},  // an IPv4 socket takes no IPv6 connection
      {"0.0.0.0", "2001:db8::7", false},
      {"::", "::1", true},
      {"::", "::", true},
      {"::", "2001:db8::7", true},
      {"::", "127.0.0.5", true},  // dual stack
      {"::", "192.168.7.20", true},
      {"::", "2001:db8::8", false},
      // A listener on one address answers on that address only.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "0.0.0.0", true},  // dialled as 127.0.0.1
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "192.168.7.20", false},
      {"192.168.7.20", "192.168.7.20", true},
      {"192.168.7.20", "127.0.0.1", false},
      {"::1", "::1", true},
      {"::1", "::", true},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reaches_listener(ep(c.destination, 8800), ep(c.listener, 8800), machine), c.reached)
        << c.destination << " -> listener " << c.listener;
    EXPECT_FALSE(reaches_listener(ep(c.destination, 8801), ep(c.listener, 8800), machine))
        << "another port: " << c.destination << " -> listener " << c.listener;
  }
}

TEST(OwnListenerTest, InterfaceAddressesIncludeLoopback) {
  const auto addresses = machine_interface_addresses();
  EXPECT_NE(std::ranges::find(addresses, make_address("127.0.0.1")), addresses.end());
}

// A listener that counts the connections it is offered: none may arrive when
// the connector sees that the destination is the proxy itself.
class OwnListenerConnectTest : public ::testing::Test {
 protected:
  OwnListenerConnectTest()
      : server_([this](tcp::socket) -> asio::awaitable<void> {
          accepted_.fetch_add(1);
          co_return;
        }) {}

  utils::Result<UpstreamConnection> go(const std::string& target, const DownstreamHandle& downstream = nullptr) {
    return test::run_until_done(io_, connect_upstream(target, downstream, nullptr, std::nullopt, {},
                                                      DestinationPolicy::AllowLocal, &resolver_));
  }

  utils::ScopedProcessRegistry registry_;  // the listeners registered here go with it
  std::atomic<int> accepted_{0};
  test::LoopbackServer server_;
  test::FakeResolver resolver_;
  asio::io_context io_;
};

TEST_F(OwnListenerConnectTest, EveryAddressOfTheMachineIsRefusedBeforeDialling) {
  const auto port = server_.port();
  const std::string p = std::to_string(port);
  register_own_listener({asio::ip::address_v4::any(), port});
  resolver_.answer("LOCALHOST", {asio::ip::address_v4::loopback()});
  struct Case {
    std::string target;
    std::string dialled;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, "127.0.0.1:" + p},
      {"127.0.0.2:" + p, "127.0.0.2:" + p},
      {"0.0.0.0:" + p, "0.0.0.0:" + p},
      {"LOCALHOST:" + p, "127.0.0.1:" + p},
      {"[::ffff:127.0.0.1]:" + p, "[::ffff:127.0.0.1]:" + p},
  };
  for (const auto& c : cases) {
    auto r = go(c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().kind(), Kind::ConnectionFailed) << c.target;
    EXPECT_EQ(r.error().to_string(), "Connection failed: destination " + c.dialled +
                                         " is this proxy's own listening address: the request would come back to "
                                         "the proxy itself")
        << c.target;
  }
  EXPECT_EQ(accepted_.load(), 0);

  // The upstream proxy road: a proxy that is this proxy is refused as a chain.
  DownstreamConfig config;
  config.proxy_type = ProxyType::Http;
  config.host = "127.0.0.3";
  config.port = port;
  auto built = build_downstream_proxy(config);
  ASSERT_TRUE(built) << built.error();
  auto r = test::run_until_done(io_, connect_via_downstream_proxy(built->second, {utils::Host::parse("a.test"), 80}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::CircularProxyChain);
  EXPECT_EQ(accepted_.load(), 0);

  // Once the listener is gone the same port is an ordinary destination.
  unregister_own_listener({asio::ip::address_v4::any(), port});
  auto ok = go("127.0.0.1:" + p);
  ASSERT_TRUE(ok) << ok.error();
}

}  // namespace
}  // namespace vantrel::net
