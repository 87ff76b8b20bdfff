// The network information: which addresses count as loopback and link-local,
// how the primary LAN addresses are picked, and the fallbacks when the system
// lists nothing.
#include "api/network.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "utils/json/writer.hpp"

namespace network_test {

namespace network = vantrel::app::api::network;
using network::AdapterAddress;
using network::IpType;
using network::NetworkInterface;

AdapterAddress address(const std::string& name, const std::string& ip) {
  AdapterAddress a;
  a.name = name;
  if (ip.find(':') == std::string::npos) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr), 1) << ip;
    std::memcpy(&a.address, &v4, sizeof v4);
    a.length = sizeof v4;
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    const auto percent = ip.find('%');
    EXPECT_EQ(::inet_pton(AF_INET6, ip.substr(0, percent).c_str(), &v6.sin6_addr), 1) << ip;
    if (percent != std::string::npos) v6.sin6_scope_id = 2;
    std::memcpy(&a.address, &v6, sizeof v6);
    a.length = sizeof v6;
  }
  return a;
}

network::NetworkSource source(std::vector<AdapterAddress> adapters, std::optional<AdapterAddress> probe = {},
                              std::optional<std::string> host = "box") {
  return {[adapters] { return adapters; }, [probe] { return probe; }, [host] { return host; }};
}

TEST(NetworkInterfaces, LoopbackAndLinkLocalFollowTheAddressRanges) {
  struct Case {
    std::string ip;
    std::string text;
    IpType type;
    bool loopback;
    bool link_local;
  };
  const Case cases[] = {
      {"127.5.5.5", "127.5.5.5", IpType::IPv4, true, false},
      {"169.254.10.20", "169.254.10.20", IpType::IPv4, false, true},
      {"172.16.0.1", "172.16.0.1", IpType::IPv4, false, false},
      {"192.168.1.10", "192.168.1.10", IpType::IPv4, false, false},
      {"::1", "::1", IpType::IPv6, true, false},
      {"fe80::1%2", "fe80::1", IpType::IPv6, false, true},
      {"febf::1", "febf::1", IpType::IPv6, false, true},
      {"fec0::1", "fec0::1", IpType::IPv6, false, false},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", IpType::IPv6, false, false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", IpType::IPv6, false, false},
  };
  for (const Case& c : cases) {
    const AdapterAddress a = address("eth0", c.ip);
    const auto entry = network::interface_entry(a.name, reinterpret_cast<const sockaddr*>(&a.address), a.length);
    ASSERT_TRUE(entry) << c.ip;
    EXPECT_EQ(*entry, (NetworkInterface{"eth0", c.text, c.type, c.loopback, c.link_local})) << c.ip;
  }
  const AdapterAddress a = address("", "10.0.0.1");
  EXPECT_EQ(network::interface_entry("", reinterpret_cast<const sockaddr*>(&a.address), a.length)->name, "unknown");
  EXPECT_EQ(network::interface_entry("\xff", reinterpret_cast<const sockaddr*>(&a.address), a.length)->name, "unknown");
  EXPECT_FALSE(network::interface_entry("eth0", nullptr, 0));
  EXPECT_FALSE(network::interface_entry("eth0", reinterpret_cast<const sockaddr*>(&a.address), 0));
}

TEST(NetworkInterfaces, ThePrimaryAddressesAreTheFirstUsableOnesInTheSystemsOrder) {
  const auto info = network::network_info(source({address("lo", "127.0.0.1"), address("lo", "::1"),
                                                  address("eth0", "169.254.1.1"), address("eth0", "10.1.2.3"),
                                                  address("eth0", "10.1.2.4"), address("wlan0", "192.168.1.9"),
                                                  address("eth0", "fe80::1"), address("eth0", "2001:db8::7")}));
  EXPECT_EQ(info.hostname, "box");
  EXPECT_EQ(info.lan_ipv4, "10.1.2.3");
  EXPECT_EQ(info.lan_ipv6, "2001:db8::7");
  ASSERT_EQ(info.interfaces.size(), 8u);
  EXPECT_EQ(info.interfaces[4], (NetworkInterface{"eth0", "10.1.2.4", IpType::IPv4, false, false}));
  EXPECT_EQ(vantrel::utils::json::to_json(info.interfaces[0]),
            R"({"name":"lo","ip":"127.0.0.1","ip_type":"IPv4","is_loopback":true,"is_link_local":false})");
}

TEST(NetworkInterfaces, FallbacksWhenNothingUsableIsListed) {
  // Loopback and link-local only: no primary address, and no probe either.
  const auto local_only = source({address("lo", "127.0.0.1"), address("eth0", "fe80::2")}, address("x", "10.9.9.9"),
                                 std::nullopt);
  const auto info = network::network_info(local_only);
  EXPECT_EQ(info.hostname, "localhost");
  EXPECT_EQ(info.interfaces.size(), 2u);
  const std::string written = vantrel::utils::json::to_json(info);
  EXPECT_NE(written.find(R"("localhost","lan_ipv4":null,"lan_ipv6":null,)"), std::string::npos) << written;
  EXPECT_EQ(network::lan_ip(local_only), "127.0.0.1");

  // Nothing listed: the route's local address is the one entry.
  const auto probed = network::network_info(source({}, address("ignored", "10.9.9.9")));
  ASSERT_EQ(probed.interfaces.size(), 1u);
  EXPECT_EQ(probed.interfaces[0], (NetworkInterface{"default", "10.9.9.9", IpType::IPv4, false, false}));
  EXPECT_EQ(probed.lan_ipv4, "10.9.9.9");

  // Nothing listed and no route.
  const auto none = source({});
  EXPECT_TRUE(network::network_interfaces(none).empty());
  EXPECT_EQ(network::lan_ip(none), "127.0.0.1");
}

}  // namespace network_test
