#include "utils/host_port.hpp"

#include <gtest/gtest.h>

namespace vantrel::utils {
namespace {

using Kind = Host::Kind;

TEST(HostTest, ParseClassifiesOnce) {
  struct Case {
    std::string input;
    Kind kind;
    std::string canonical;
    std::string address;  // the parsed address as text, for literals
  };
  const Case cases[] = {
      {"example.com", Kind::Name, "example.com", ""},
      {"Example.COM.", Kind::Name, "example.com", ""},  // the text keeps case and dot
      {"a.test..", Kind::Name, "a.test", ""},
      {"\xC3\x84" "B.test", Kind::Name, "\xC3\x84" "b.test", ""},  // ASCII letters only
      {"127.0.0.1", Kind::Ipv4, "127.0.0.1", "127.0.0.1"},
      {"10.0.0.5", Kind::Ipv4, "10.0.0.5", "10.0.0.5"},
      {"1.2.3", Kind::Name, "1.2.3", ""},
      {"127.0.0.1.", Kind::Name, "127.0.0.1", ""},
      {"::1", Kind::Ipv6, "::1", "::1"},
      {"2001:DB8::1", Kind::Ipv6, "2001:db8::1", "2001:db8::1"},
      {"[::1]", Kind::Name, "[::1]", ""},  // brackets belong to the splitter
      {"a:b", Kind::Name, "a:b", ""},
      {"", Kind::Name, "", ""},
      {"...", Kind::Name, "", ""},
      {std::string("127.0.0.1\0x", 11), Kind::Name, std::string("127.0.0.1\0x", 11), ""},
      {std::string("::1\0", 4), Kind::Name, std::string("::1\0", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Host h = Host::parse(c.input);
    EXPECT_EQ(h.kind(), c.kind);
    EXPECT_EQ(h.text(), c.input);
    EXPECT_EQ(h.canonical(), c.canonical);
    if (!c.address.empty()) {
      EXPECT_EQ(h.address().to_string(), c.address);
    }
  }
}

TEST(HostTest, FromAddressAndAuthority) {
  const Host v6 = Host::from_address(boost::asio::ip::make_address("2001:db8::1"));
  EXPECT_EQ(v6, Host::parse("2001:db8::1"));
  EXPECT_EQ((HostPort{v6, 443}).authority(), "[2001:db8::1]:443");
  EXPECT_EQ((HostPort{Host::parse("10.0.0.5"), 8443}).authority(), "10.0.0.5:8443");
  EXPECT_EQ((HostPort{Host::parse("Api.Test."), 80}).authority(), "Api.Test.:80");
  // The same text is the same host whatever its case: only the canonical forms agree.
  EXPECT_NE(Host::parse("A.test"), Host::parse("a.test"));
  EXPECT_EQ(Host::parse("A.test").canonical(), Host::parse("a.test").canonical());
}

TEST(HostPortTest, SplitWithTheCallersTexts) {
  static constexpr HostPortMessages kTexts{"no port: {}", "brackets: {}", "port: {}"};
  struct Case {
    std::string input;
    std::string host;  // empty with an error
    Kind kind = Kind::Name;
    std::uint16_t port = 0;
    std::string error;
  };
  const Case cases[] = {
      {"example.com:443", "example.com", Kind::Name, 443, ""},
      {"[::1]:443", "::1", Kind::Ipv6, 443, ""},
      {"::1:8080", "::1", Kind::Ipv6, 8080, ""},  // unbracketed: split at the last colon
      {"127.0.0.1:80", "127.0.0.1", Kind::Ipv4, 80, ""},
      {"[\xC3\xA9]:1", "\xC3\xA9", Kind::Name, 1, ""},
      {"[127.0.0.1]:1", "127.0.0.1", Kind::Ipv4, 1, ""},
      {"a:b:8080", "a:b", Kind::Name, 8080, ""},
      {":80", "", Kind::Name, 80, ""},
      {"h:0", "h", Kind::Name, 0, ""},
      {"h:+80", "h", Kind::Name, 80, ""},
      {"h:0080", "h", Kind::Name, 80, ""},
      {"example.com", "", Kind::Name, 0, "no port: example.com"},
      {"[::1]", "", Kind::Name, 0, "brackets: [::1]"},
      {"[::1]x443", "", Kind::Name, 0, "brackets: [::1]x443"},
      {"[::1:443", "", Kind::Name, 0, "brackets: [::1:443"},
      {"[::1]:", "", Kind::Name, 0, "port: [::1]:"},
      {"h:", "", Kind::Name, 0, "port: h:"},
      {"h:-1", "", Kind::Name, 0, "port: h:-1"},
      {"h:65536", "", Kind::Name, 0, "port: h:65536"},
      {"h: 80", "", Kind::Name, 0, "port: h: 80"},
      {"h:80\r\n", "", Kind::Name, 0, "port: h:80\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_host_port(c.input, kTexts);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->host.text(), c.host);
      EXPECT_EQ(r->host.kind(), c.kind);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ProxyError::Kind::InvalidHttpRequest);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vantrel::utils
