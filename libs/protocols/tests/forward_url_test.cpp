// Absolute request URLs and forward-to-URL targets.
#include "protocols/engines/shared/forward_url.hpp"

#include <gtest/gtest.h>

namespace vantrel::protocols::shared {
namespace {

TEST(BuildAbsoluteUrlTest, JoinsUnlessTheTargetIsAlreadyAbsolute) {
  EXPECT_EQ(build_absolute_url("http", "h", "/x"), "http://h/x");
  EXPECT_EQ(build_absolute_url("https", "h:8443", "/a?b=1"), "https://h:8443/a?b=1");
  EXPECT_EQ(build_absolute_url("http", "h", "https://other/y"), "https://other/y");
  EXPECT_EQ(build_absolute_url("https", "h", "http://other/y"), "http://other/y");
  // Only the lower-case prefixes count as absolute.
  EXPECT_EQ(build_absolute_url("http", "h", "HTTP://other/y"), "http://hHTTP://other/y");
}

TEST(ParseForwardUrlTest, FillsTheTargetWithSchemeDefaultPorts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* path;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"https://h/a", "https", "h", "/a", 443},
      {"http://h/a", "http", "h", "/a", 80},
      {"https://h:8443/a", "https", "h", "/a", 8443},
      {"https://h:443/a", "https", "h", "/a", 443},
      {"http://h:443/a", "http", "h", "/a", 443},
      {"ws://h/s", "ws", "h", "/s", 80},
      {"wss://h/s", "wss", "h", "/s", 443},
      {"wss://h:443/s", "wss", "h", "/s", 443},
      {"HTTPS://H.Example/A?q=1#frag", "https", "h.example", "/A?q=1", 443},
      {"http://h/a?", "http", "h", "/a?", 80},
      {"http://[::1]:9000", "http", "[::1]", "/", 9000},
      {"mailto:someone", "mailto", "", "someone", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = parse_forward_url(c.url);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->scheme, c.scheme);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->url, c.url);
  }
}

TEST(ParseForwardUrlTest, ErrorsCarryTheParserText) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"/relative", "Invalid HTTP request: Invalid forward URL: relative URL without a base"},
      {"http://", "Invalid HTTP request: Invalid forward URL: empty host"},
      {"http://h:99999/", "Invalid HTTP request: Invalid forward URL: invalid port number"},
  };
  for (const auto& c : cases) {
    auto target = parse_forward_url(c.url);
    ASSERT_FALSE(target.has_value()) << c.url;
    EXPECT_EQ(target.error().kind(), utils::ProxyError::Kind::InvalidHttpRequest);
    EXPECT_EQ(target.error().to_string(), c.message);
  }
}

TEST(ResolveForwardUrlTargetTest, RelativeTargetsTakeTheRequestSchemeButNotItsPort) {
  auto base = parse_forward_url("https://h:8443/orig?x=1");
  ASSERT_TRUE(base.has_value());

  auto path = resolve_forward_url_target("/api/list", *base);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->scheme, "https");
  EXPECT_EQ(path->host, "h");
  EXPECT_EQ(path->path, "/api/list");
  EXPECT_EQ(path->port, 443);
  EXPECT_EQ(path->url, "https://h/api/list");

  auto scheme_relative = resolve_forward_url_target("//h2:81/x", *base);
  ASSERT_TRUE(scheme_relative.has_value());
  EXPECT_EQ(scheme_relative->scheme, "https");
  EXPECT_EQ(scheme_relative->host, "h2");
  EXPECT_EQ(scheme_relative->port, 81);
  EXPECT_EQ(scheme_relative->url, "https://h2:81/x");

  auto bare_host = resolve_forward_url_target("h3.example/y", *base);
  ASSERT_TRUE(bare_host.has_value());
  EXPECT_EQ(bare_host->host, "h3.example");
  EXPECT_EQ(bare_host->path, "/y");
  EXPECT_EQ(bare_host->url, "https://h3.example/y");

  auto absolute = resolve_forward_url_target("http://other:8080/z", *base);
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->scheme, "http");
  EXPECT_EQ(absolute->host, "other");
  EXPECT_EQ(absolute->port, 8080);
  EXPECT_EQ(forward_url_authority(*absolute), "other:8080");
}

TEST(ResolveForwardUrlTargetTest, TheSecondParseDecidesTheError) {
  auto base = parse_forward_url("http://h/");
  ASSERT_TRUE(base.has_value());
  auto bad = resolve_forward_url_target("bad host/x", *base);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Invalid HTTP request: Invalid forward URL: invalid domain character");
}

TEST(ForwardUrlAuthorityTest, KeepsIpv6Brackets) {
  auto target = parse_forward_url("https://[2001:db8::1]/");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(forward_url_authority(*target), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace vantrel::protocols::shared
