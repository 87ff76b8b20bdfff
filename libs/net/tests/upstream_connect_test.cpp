#include "net/upstream_connect.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include <gtest/gtest.h>

#include "net/tests/real_proxies.hpp"
#include "support/log_capture.hpp"
#include "support/async_test.hpp"
#include "support/fake_resolver.hpp"
#include "support/loopback_server.hpp"
#include "support/origin_server.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using utils::Host;
using Kind = utils::ProxyError::Kind;

utils::HostPort hp(std::string_view host, std::uint16_t port) { return utils::HostPort{Host::parse(host), port}; }

TEST(UpstreamParseHostPortTest, ConnectorTexts) {
  struct Case {
    const char* input;
    std::optional<utils::HostPort> ok;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"example.com:443", hp("example.com", 443)},
      {"[::1]:443", hp("::1", 443)},
      {":80", hp("", 80)},
      {"a:b:8080", hp("a:b", 8080)},
      {"h:0", hp("h", 0)},
      {"h:+80", hp("h", 80)},
      {"h:0080", hp("h", 80)},
      {"[é]:1", hp("é", 1)},
      {"example.com", std::nullopt, "Invalid HTTP request: 缺少端口: example.com"},
      {"[::1]", std::nullopt, "Invalid HTTP request: 无效IPv6地址格式: [::1]"},
      {"[::1]x443", std::nullopt, "Invalid HTTP request: 无效IPv6地址格式: [::1]x443"},
      {"[::1:443", std::nullopt, "Invalid HTTP request: 无效IPv6地址格式: [::1:443"},
      {"[::1]:", std::nullopt, "Invalid HTTP request: 无效端口: [::1]:"},
      {"h:", std::nullopt, "Invalid HTTP request: 无效端口: h:"},
      {"h:+", std::nullopt, "Invalid HTTP request: 无效端口: h:+"},
      {"h:-1", std::nullopt, "Invalid HTTP request: 无效端口: h:-1"},
      {"h:65536", std::nullopt, "Invalid HTTP request: 无效端口: h:65536"},
      {"h: 80", std::nullopt, "Invalid HTTP request: 无效端口: h: 80"},
      {"h:80\r\n", std::nullopt, "Invalid HTTP request: 无效端口: h:80\r\n"},
  };
  for (const auto& c : cases) {
    auto r = parse_host_port(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *c.ok) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

rules::DnsConfigs global(std::string host, std::string ip) {
  rules::DnsConfigs c;
  c.global_hosts[std::move(host)] = rules::DnsHostEntry{std::move(ip), true};
  return c;
}

DownstreamHandle downstream(ProxyType type, std::uint16_t port, bool force_dns,
                            std::optional<ProxyAuth> auth = std::nullopt) {
  DownstreamConfig c;
  c.proxy_type = type;
  c.host = "127.0.0.1";
  c.port = port;
  c.auth = std::move(auth);
  c.force_downstream_dns = force_dns;
  c.enabled = true;
  auto built = build_downstream_proxy(c);
  EXPECT_TRUE(built) << built.error();
  return std::make_shared<const DownstreamPair>(std::move(*built));
}

TEST(UpstreamRouteTest, MappingOrder) {
  const auto configs = global("api.test", "10.0.0.9");
  const std::optional<std::string> none;
  EXPECT_EQ(resolve_dns_mapping(Host::parse("api.test"), false, &configs, std::optional<std::string>(" 10.0.0.5 ")),
            (DnsMapping{"10.0.0.5", DnsSource::Rule}));
  EXPECT_EQ(resolve_dns_mapping(Host::parse("api.test"), false, &configs, std::optional<std::string>(" \t ")),
            (DnsMapping{"10.0.0.9", DnsSource::GlobalConfig}));
  EXPECT_EQ(resolve_dns_mapping(Host::parse("api.test"), true, &configs, none), std::nullopt);
  EXPECT_EQ(resolve_dns_mapping(Host::parse("api.test"), true, &configs, std::optional<std::string>("10.0.0.5")),
            (DnsMapping{"10.0.0.5", DnsSource::Rule}));
  EXPECT_EQ(resolve_dns_mapping(Host::parse("api.test"), false, nullptr, none), std::nullopt);

  auto forced = downstream(ProxyType::Http, 3128, true);
  auto route = prepare_upstream_target("api.test:443", forced, &configs, none);
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (UpstreamRoute{"api.test:443", std::nullopt, true, true}));
  route = prepare_upstream_target("api.test:443", forced, &configs, std::optional<std::string>("10.0.0.5"));
  EXPECT_EQ(*route, (UpstreamRoute{"api.test:443", "10.0.0.5", true, true}));
  route = prepare_upstream_target("api.test:443", nullptr, &configs, none);
  EXPECT_EQ(*route, (UpstreamRoute{"api.test:443", "10.0.0.9", false, false}));
  EXPECT_FALSE(prepare_upstream_target("api.test", nullptr, &configs, none));
}

class ConnectUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override { origin_.add_fixed("/", test::FixedResponse{200, "OK", {}, "hi"}); }
  utils::Result<UpstreamConnection> go(const std::string& target, const DownstreamHandle& down = nullptr,
                                       const rules::DnsConfigs* configs = nullptr,
                                       std::optional<std::string> rule_dns = std::nullopt, UpstreamTimeouts t = {},
                                       dns::Resolver* resolver = nullptr) {
    return test::run_until_done(
        io_, connect_upstream(target, down, configs, rule_dns, t, DestinationPolicy::AllowLocal, resolver));
  }
  std::string origin_target() const { return "127.0.0.1:" + std::to_string(origin_.port()); }

  test::OriginServer origin_;
  asio::io_context io_;
};

TEST_F(ConnectUpstreamTest, DirectToAnAddress) {
  testing_support::LogCapture logs("debug");
  auto c = go(origin_target());
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->stream);
  EXPECT_EQ(c->server_addr, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), origin_.port()));
  EXPECT_FALSE(c->downstream_proxy_addr);
  EXPECT_EQ(c->dns_result, (DnsResult{"127.0.0.1", "127.0.0.1", c->dns_ms, DnsSource::SystemResolver}));
  const auto port = std::to_string(origin_.port());
  const std::string target = "vantrel_protocols::engines::shared::connection: ";
  EXPECT_TRUE(logs.contains("DEBUG " + target + "DNS解析 | host=127.0.0.1 port=" + port + " force_downstream_dns=false"))
      << logs.joined();
  EXPECT_TRUE(logs.contains("DEBUG " + target + "[DNS] 跳过解析（已是IP地址）| host=127.0.0.1 port=" + port));
  EXPECT_TRUE(logs.contains("[TCP] 连接成功 | target=127.0.0.1:" + port + " elapsed="));

  // A rule's address with spaces around it replaces the host; the record names the host.
  logs.clear();
  c = go("app.example:" + port, nullptr, nullptr, std::optional<std::string>(" 127.0.0.1 "));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->dns_result, (DnsResult{"app.example", "127.0.0.1", c->dns_ms, DnsSource::Rule}));
  EXPECT_TRUE(logs.contains("[DNS] 使用覆盖映射 | app.example -> 127.0.0.1 (Rule)")) << logs.joined();

  const auto configs = global("*.example", "127.0.0.1");
  c = go("api.example:" + port, nullptr, &configs);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->dns_result, (DnsResult{"api.example", "127.0.0.1", c->dns_ms, DnsSource::GlobalConfig}));
}

TEST_F(ConnectUpstreamTest, DirectToBracketedIpv6) {
  asio::ip::tcp::acceptor v6(io_);
  boost::system::error_code ec;
  v6.open(asio::ip::tcp::v6(), ec);
  if (!ec) v6.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (!ec) v6.listen(4, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  const auto port = v6.local_endpoint().port();
  auto c = go("[::1]:" + std::to_string(port));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server_addr, asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port));
  EXPECT_EQ(c->dns_result, (DnsResult{"::1", "::1", c->dns_ms, DnsSource::SystemResolver}));

  // A mapping may name a bracketed address: the host lookup takes it as the
  // socket address it is, no resolver is asked.
  testing_support::LogCapture logs("debug");
  const auto configs = global("app.example", "[::1]");
  c = go("app.example:" + std::to_string(port), nullptr, &configs);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server_addr, asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port));
  EXPECT_EQ(c->dns_result, (DnsResult{"app.example", "::1", c->dns_ms, DnsSource::GlobalConfig}));
  EXPECT_TRUE(logs.contains("[DNS] 解析完成 | host=[::1] resolved=[::1]:" + std::to_string(port) + " elapsed="))
      << logs.joined();
}

TEST_F(ConnectUpstreamTest, DirectFailures) {
  auto c = go("no-port.example");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "Invalid HTTP request: 缺少端口: no-port.example");

  // An empty name fails in the resolver itself, without asking any server.
  c = go(":80");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().to_string().starts_with("Connection failed: DNS解析失败 :80: ")) << c.error();

  // The resolver reads C strings: a NUL byte must not shorten the name, nor
  // turn "127.0.0.1\0x" into an address.
  for (const std::string& host : {std::string("localhost\0.x", 11), std::string("127.0.0.1\0x", 11)}) {
    c = go(host + ":80");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "Connection failed: DNS解析失败 " + host + ":80: name contains a NUL byte");
  }

  std::uint16_t closed;
  {
    asio::ip::tcp::acceptor a(io_, {asio::ip::address_v4::loopback(), 0});
    closed = a.local_endpoint().port();
  }
  c = go("127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            "Connection failed: TCP连接失败 127.0.0.1:" + std::to_string(closed) + ": Connection refused (os error 111)");
}

TEST_F(ConnectUpstreamTest, ConnectTimeLimit) {
  // A listener that never accepts, its queue filled: further SYNs are dropped.
  asio::ip::tcp::acceptor full(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  std::vector<int> fillers;
  const asio::ip::tcp::endpoint at = full.local_endpoint();
  bool hangs = false;
  for (int i = 0; i < 8 && !hangs; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (::connect(fd, at.data(), static_cast<socklen_t>(at.size())) != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      hangs = ::poll(&p, 1, 200) == 0;  // no answer to the SYN
    }
  }
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{fillers};
  if (!hangs) GTEST_SKIP() << "could not fill the listen queue";
  UpstreamTimeouts t;
  t.connect_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto c = go("127.0.0.1:" + std::to_string(at.port()), nullptr, nullptr, std::nullopt, t);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::ConnectionTimeout) << c.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ConnectUpstreamTest, NamesGoToTheResolver) {
  test::FakeResolver fake;
  const auto loopback = asio::ip::address_v4::loopback();
  fake.answer("origin.test", {loopback});
  fake.answer("alias.test", {loopback});
  // 127.0.0.2 has no listener, 127.0.0.1 has: the refusal gives way to the
  // next address (`localhost` resolving to ::1 first beside a server on
  // 127.0.0.1); when none answers, the first address's failure is told.
  fake.answer("first.test", {asio::ip::make_address("127.0.0.2"), loopback});
  fake.answer("none.test", {asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.3")});
  fake.answer("empty.test", {});
  fake.fail("down.test", "server failure");
  const auto port = std::to_string(origin_.port());
  testing_support::LogCapture logs("debug");

  // The resolver gets the name as written: the fake's table knows only the
  // lower-case form.
  auto c = go("Origin.Test:" + port, nullptr, nullptr, std::nullopt, {}, &fake);
  ASSERT_FALSE(c);
  EXPECT_EQ(fake.asked().back(), "Origin.Test");
  c = go("origin.test:" + port, nullptr, nullptr, std::nullopt, {}, &fake);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server_addr, asio::ip::tcp::endpoint(loopback, origin_.port()));
  EXPECT_EQ(c->dns_result, (DnsResult{"origin.test", "127.0.0.1", c->dns_ms, DnsSource::SystemResolver}));
  EXPECT_TRUE(logs.contains("[DNS] 解析完成 | host=origin.test resolved=127.0.0.1:" + port + " elapsed=")) << logs.joined();

  // A mapping to a name: that name is looked up, the record names the target's host.
  const auto configs = global("app.example", "alias.test");
  c = go("app.example:" + port, nullptr, &configs, std::nullopt, {}, &fake);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->dns_result, (DnsResult{"app.example", "127.0.0.1", c->dns_ms, DnsSource::GlobalConfig}));

  logs.clear();
  c = go("first.test:" + port, nullptr, nullptr, std::nullopt, {}, &fake);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server_addr, asio::ip::tcp::endpoint(loopback, origin_.port()));
  EXPECT_EQ(c->dns_result, (DnsResult{"first.test", "127.0.0.1", c->dns_ms, DnsSource::SystemResolver}));
  EXPECT_TRUE(logs.contains("[TCP] 连接失败，尝试下一个地址 | target=127.0.0.2:" + port)) << logs.joined();
  c = go("none.test:" + port, nullptr, nullptr, std::nullopt, {}, &fake);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().to_string().starts_with("Connection failed: TCP连接失败 127.0.0.2:" + port + ": ")) << c.error();

  struct Failure {
    std::string host;
    std::string error;
  };
  const Failure failures[] = {
      {"empty.test", "Connection failed: DNS解析无结果: empty.test:" + port},
      {"down.test", "Connection failed: DNS解析失败 down.test:" + port + ": server failure"},
  };
  for (const auto& f : failures) {
    c = go(f.host + ":" + port, nullptr, nullptr, std::nullopt, {}, &fake);
    ASSERT_FALSE(c) << f.host;
    EXPECT_EQ(c.error().to_string(), f.error);
  }

  // A resolver slower than the limit: the lookup text names host and port.
  fake.delay(2s);
  UpstreamTimeouts t;
  t.dns_timeout = 100ms;
  const auto start = std::chrono::steady_clock::now();
  c = go("origin.test:" + port, nullptr, nullptr, std::nullopt, t, &fake);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::ConnectionFailed);
  EXPECT_EQ(c.error().to_string(), "Connection failed: DNS解析超时: origin.test:" + port);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Literals never reach it.
  const auto asked = fake.asked().size();
  c = go(origin_target(), nullptr, nullptr, std::nullopt, {}, &fake);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(fake.asked().size(), asked);
}

TEST(ConnectUpstreamDnsTest, ProcessResolverIsTheDefault) {
  utils::ScopedProcessRegistry scope;
  auto fake = std::make_shared<test::FakeResolver>();
  fake->answer("origin.test", {asio::ip::address_v4::loopback()});
  dns::set_process_resolver(fake);
  test::OriginServer origin;
  asio::io_context io;
  auto c = test::run_until_done(io, connect_target(UpstreamTimeouts{}, "origin.test:" + std::to_string(origin.port()),
                                                   nullptr, nullptr, DestinationPolicy::AllowLocal));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(fake->asked(), std::vector<std::string>{"origin.test"});
}

TEST_F(ConnectUpstreamTest, ThroughMicrosocks) {
  std::string skip;
  auto socks = testing::start_microsocks("carol", "never-logged-pw", skip);
  if (!socks && !skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(socks);
  testing_support::LogCapture logs("debug");
  const auto port = std::to_string(origin_.port());

  auto down = downstream(ProxyType::Socks5, socks->port, false, ProxyAuth{"carol", "never-logged-pw"});
  auto c = go(origin_target(), down);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server_addr, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), origin_.port()));
  EXPECT_EQ(c->downstream_proxy_addr, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), socks->port));
  EXPECT_EQ(c->dns_ms, 0u);
  EXPECT_FALSE(c->dns_result);
  EXPECT_TRUE(logs.contains("[TCP] 通过外部代理连接 | target=127.0.0.1:" + port + " proxy=DownstreamConfig { proxy_type: Socks5"))
      << logs.joined();
  EXPECT_TRUE(logs.contains("DEBUG vantrel_net::downstream: Connecting to downstream proxy: type=Socks5, proxy=127.0.0.1:" +
                            std::to_string(socks->port) + ", target=127.0.0.1:" + port));
  EXPECT_TRUE(logs.contains("INFO vantrel_net::downstream: Successfully connected to downstream proxy on attempt 1"));
  EXPECT_TRUE(logs.contains("[TCP] 代理连接成功 | proxy_addr=Some(127.0.0.1:" + std::to_string(socks->port) + ") elapsed="));

  // A name goes to the proxy unresolved.
  c = go("localhost:" + port, down);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server_addr, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), origin_.port()));
  EXPECT_FALSE(c->dns_result);

  // force_downstream_dns skips the configurations but keeps a rule's address.
  const auto configs = global("app.example", "192.0.2.1");
  auto forced = downstream(ProxyType::Socks5, socks->port, true, ProxyAuth{"carol", "never-logged-pw"});
  c = go("app.example:" + port, forced, &configs, std::optional<std::string>("127.0.0.1"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->dns_result, (DnsResult{"app.example", "127.0.0.1", 0, DnsSource::Rule}));
  EXPECT_EQ(c->server_addr, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), origin_.port()));

  EXPECT_FALSE(logs.contains("never-logged-pw")) << logs.joined();
}

TEST_F(ConnectUpstreamTest, ProxyRoadFailures) {
  test::LoopbackServer silent([](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    char buf[64];
    boost::system::error_code ec;
    while (!ec) co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  });
  const auto self = downstream(ProxyType::Http, silent.port(), false);
  auto c = go("127.0.0.1:" + std::to_string(silent.port()), self);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "Downstream proxy failed: Failed after 1 attempts: Circular proxy chain detected");

  UpstreamTimeouts t;
  t.connect_timeout = 300ms;
  c = go(origin_target(), self, nullptr, std::nullopt, t);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "Downstream proxy connection timeout");
}

}  // namespace
}  // namespace vantrel::net
