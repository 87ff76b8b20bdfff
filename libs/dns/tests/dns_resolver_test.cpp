#include "dns/dns_resolver.hpp"

#include <ares.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vantrel::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

constexpr std::string_view kTarget = "vantrel_dns::resolver";

tcp::endpoint ep(const char* address, std::uint16_t port) { return {make_address(address), port}; }

struct ServerCase {
  const char* text;
  std::optional<tcp::endpoint> expected;
};

TEST(DnsResolverParseTest, CustomServerTexts) {
  const ServerCase cases[] = {
      {"192.0.2.53", ep("192.0.2.53", 53)},
      {"192.0.2.53:5353", ep("192.0.2.53", 5353)},
      {"192.0.2.53:0", ep("192.0.2.53", 0)},
      {"192.0.2.53:00053", ep("192.0.2.53", 53)},
      {"192.0.2.53:65535", ep("192.0.2.53", 65535)},
      {"[2001:db8::53]:53", ep("2001:db8::53", 53)},
      {"[::1]:5300", ep("::1", 5300)},
      {"::1", ep("::1", 53)},
      {"::ffff:192.0.2.1", ep("::ffff:192.0.2.1", 53)},
      {"192.0.2.53:99999", std::nullopt},
      {"192.0.2.53:65536", std::nullopt},
      {"192.0.2.53:", std::nullopt},
      {"192.0.2.53:+53", std::nullopt},
      {"192.0.2.53:-1", std::nullopt},
      {"dns.example", std::nullopt},
      {"dns.example:53", std::nullopt},
      {"", std::nullopt},
      {" 192.0.2.53", std::nullopt},
      {"192.0.2.53 ", std::nullopt},
      {"192.0.2.053", std::nullopt},
      {"192.0.2", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"[192.0.2.53]:53", std::nullopt},
      {"[2001:db8::53]", std::nullopt},
      {"[2001:db8::53]53", std::nullopt},
      {"2001:db8::53:53:53:53:53:53", std::nullopt},
      {"[2001:db8::53:53", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1%x]:53", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_custom_server(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

TEST(DnsResolverParseTest, EmbeddedNulAndScopeNeverSlipThrough) {
  EXPECT_EQ(parse_custom_server(std::string_view("192.0.2.53\0:53", 14)), std::nullopt);
  EXPECT_EQ(parse_ip_address(std::string_view("10.0.0.1\0x", 10)), std::nullopt);

  const auto scoped = parse_socket_address("[fe80::1%3]:53");
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 3u);
  EXPECT_EQ(scoped->port(), 53);
  // A bare address carries no scope.
  EXPECT_EQ(parse_ip_address("fe80::1%3"), std::nullopt);
}

TEST(DnsResolverTest, KeepsParsedServersInInputOrder) {
  const auto resolver = DnsResolver::create({"192.0.2.53:5353", "bogus", "[2001:db8::53]:53", "::1"}, {}, false);
  const std::vector<tcp::endpoint> expected{ep("192.0.2.53", 5353), ep("2001:db8::53", 53), ep("::1", 53)};
  EXPECT_EQ(resolver.custom_servers(), expected);
}

TEST(DnsResolverTest, HostsTableKeepsEntriesWhoseAddressParses) {
  const std::map<std::string, std::string> hosts{{"a.test", "10.0.0.1"},
                                                 {"b.test", "not an address"},
                                                 {"c.test", "::1"},
                                                 {"d.test", " 10.0.0.2"},
                                                 {"e.test", "10.0.0.3:80"},
                                                 {"f.test", "[::1]"},
                                                 {"My.Host.TEST", "192.0.2.7"},
                                                 {" spaced ", "192.0.2.8"}};
  const auto resolver = DnsResolver::create({}, hosts, false);
  const auto& table = resolver.hosts()->map;
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at("a.test"), make_address("10.0.0.1"));
  EXPECT_EQ(table.at("c.test"), make_address("::1"));
  // Names are kept as written: no case folding, no trimming.
  EXPECT_EQ(table.at("My.Host.TEST"), make_address("192.0.2.7"));
  EXPECT_FALSE(table.contains(std::string_view("my.host.test")));
  EXPECT_EQ(table.at(" spaced "), make_address("192.0.2.8"));
}

TEST(DnsResolverTest, EmptyInputStillGivesAResolverWithItsTables) {
  const auto resolver = DnsResolver::create({}, {}, false);
  EXPECT_TRUE(resolver.custom_servers().empty());
  ASSERT_NE(resolver.hosts(), nullptr);
  ASSERT_NE(resolver.learned(), nullptr);
  EXPECT_TRUE(resolver.hosts()->map.empty());
  EXPECT_TRUE(resolver.learned()->map.empty());
  EXPECT_NE(resolver.hosts(), resolver.learned());
  EXPECT_FALSE(resolver.enable_dot());
  EXPECT_NE(resolver.channel(), nullptr);
}

TEST(DnsResolverTest, TablesAreSharedAndLockable) {
  const auto resolver = DnsResolver::create({}, {{"a.test", "10.0.0.1"}}, false);
  const SharedHostTable copy = resolver.hosts();
  {
    auto write = copy->lock.try_write();
    ASSERT_TRUE(write.has_value());
    copy->map.emplace("b.test", make_address("10.0.0.2"));
    EXPECT_FALSE(resolver.hosts()->lock.try_read().has_value());
  }
  auto read = resolver.hosts()->lock.try_read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(resolver.hosts()->map.size(), 2u);
}

std::vector<std::string> debug_lines(const testing_support::LogCapture& logs) { return logs.messages(kTarget); }

TEST(DnsResolverTest, DebugLineCountsWhatSurvived) {
  struct Case {
    std::vector<std::string> servers;
    std::map<std::string, std::string> hosts;
    bool dot;
    const char* line;
  };
  const Case cases[] = {
      {{"192.0.2.53"}, {}, false, "DNS resolver created: 1 custom servers, 0 hosts, DoT=false"},
      {{"dns.example", "", "192.0.2.53:99999"}, {}, false, "DNS resolver created: 0 custom servers, 0 hosts, DoT=false"},
      {{}, {{"a", "10.0.0.1"}, {"b", "nope"}, {"c", "::1"}}, false,
       "DNS resolver created: 0 custom servers, 2 hosts, DoT=false"},
      {{"::1"}, {}, true, "DNS resolver created: 1 custom servers, 0 hosts, DoT=true"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture logs;
    const auto resolver = DnsResolver::create(c.servers, c.hosts, c.dot);
    EXPECT_EQ(resolver.enable_dot(), c.dot);
    EXPECT_EQ(debug_lines(logs), std::vector<std::string>{c.line}) << logs.joined();
    EXPECT_TRUE(logs.contains(std::string("DEBUG ") + std::string(kTarget) + ": " + c.line));
  }
}

TEST(DnsResolverTest, InfoLevelWritesNoDebugLineAndBuildsTheSame) {
  testing_support::LogCapture logs("info");
  const auto resolver = DnsResolver::create({"192.0.2.53"}, {{"a", "10.0.0.1"}}, true);
  EXPECT_TRUE(debug_lines(logs).empty()) << logs.joined();
  EXPECT_EQ(resolver.custom_servers(), std::vector<tcp::endpoint>{ep("192.0.2.53", 53)});
  EXPECT_EQ(resolver.hosts()->map.size(), 1u);
  EXPECT_TRUE(resolver.enable_dot());
}

// The library channel is built but never asked anything here: no packet leaves.
TEST(DnsResolverTest, ChannelUsesTheFixedUpstreamSetWhateverTheSettings) {
  const std::vector<tcp::endpoint> expected{ep("8.8.8.8", 53), ep("8.8.4.4", 53), ep("2001:4860:4860::8888", 53),
                                            ep("2001:4860:4860::8844", 53)};
  for (const bool dot : {false, true}) {
    const auto resolver = DnsResolver::create({"127.0.0.1:5353"}, {}, dot);
    EXPECT_EQ(resolver.upstream_servers(), expected);

    ares_addr_port_node* list = nullptr;
    ASSERT_EQ(ares_get_servers_ports(resolver.channel(), &list), ARES_SUCCESS);
    for (auto* node = list; node != nullptr; node = node->next) {
      EXPECT_EQ(node->udp_port, 53);
      EXPECT_EQ(node->tcp_port, 53);
    }
    ares_free_data(list);
  }
}

TEST(DnsResolverTest, ChannelOptions) {
  const auto resolver = DnsResolver::create({}, {}, false);
  ares_options options{};
  int mask = 0;
  ASSERT_EQ(ares_save_options(resolver.channel(), &options, &mask), ARES_SUCCESS);
  EXPECT_EQ(options.timeout, 5000);  // milliseconds
  EXPECT_EQ(options.tries, 2);
  EXPECT_EQ(options.ndots, 1);
  EXPECT_EQ(options.ndomains, 0);
  EXPECT_STREQ(options.lookups, "fb");
  EXPECT_EQ(options.flags & (ARES_FLAG_NORECURSE | ARES_FLAG_EDNS | ARES_FLAG_USEVC), 0);
  EXPECT_EQ(mask & ARES_OPT_ROTATE, 0);
  ares_destroy_options(&options);
}

TEST(DnsResolverTest, MovedResolverKeepsItsChannelAndTables) {
  auto first = DnsResolver::create({"192.0.2.53"}, {{"a", "10.0.0.1"}}, true);
  auto* channel = first.channel();
  const auto hosts = first.hosts();
  DnsResolver second = std::move(first);
  EXPECT_EQ(second.channel(), channel);
  EXPECT_EQ(second.hosts(), hosts);
  EXPECT_EQ(second.custom_servers().size(), 1u);
  second = DnsResolver::create({}, {}, false);  // the old channel is destroyed here
  EXPECT_NE(second.channel(), nullptr);
  EXPECT_TRUE(second.hosts()->map.empty());
}

TEST(SeededHashTest, KeysDifferPerTable) {
  const SeededHash a;
  const SeededHash b;
  const SeededHash a_copy = a;
  EXPECT_EQ(a("example.test"), a_copy("example.test"));
  // Two random 128-bit keys agreeing on three names would be astronomically unlikely.
  int same = 0;
  for (const char* name : {"example.test", "", "a-longer-name-over-sixteen-bytes.test"}) same += a(name) == b(name);
  EXPECT_LT(same, 3);
  EXPECT_NE(a("ab"), a("ba"));
}

}  // namespace
}  // namespace vantrel::dns
