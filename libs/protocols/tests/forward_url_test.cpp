// Absolute request URLs, forward-to-URL targets and followed redirects.
#include <gtest/gtest.h>

#include "protocols/engines/shared/helpers.hpp"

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

TEST(ResolveRedirectTargetTest, OnlyRedirectStatusesAreFollowed) {
  for (std::uint16_t status : {301, 302, 303, 307, 308}) {
    EXPECT_TRUE(resolve_redirect_target("http://h/", status, "/b", "GET").has_value()) << status;
  }
  for (std::uint16_t status : {200, 300, 304, 305, 306, 309}) {
    auto target = resolve_redirect_target("http://h/", status, "/b", "GET");
    ASSERT_FALSE(target.has_value()) << status;
    EXPECT_EQ(target.error().kind(), utils::ProxyError::Kind::InvalidHttpResponse);
    EXPECT_EQ(target.error().to_string(),
              "Invalid HTTP response: status " + std::to_string(status) + " is not a followable redirect");
  }
}

TEST(ResolveRedirectTargetTest, MethodRulesPerStatus) {
  struct Case {
    std::uint16_t status;
    const char* method;
    const char* expected;
    bool changed;
  };
  const Case cases[] = {
      {301, "POST", "GET", true},   {302, "POST", "GET", true},   {303, "POST", "GET", true},
      {307, "POST", "POST", false}, {308, "POST", "POST", false}, {301, "GET", "GET", false},
      {302, "HEAD", "HEAD", false}, {303, "HEAD", "GET", true},   {303, "GET", "GET", true},
      {301, "put", "GET", true},    {302, "head", "HEAD", false}, {307, "patch", "PATCH", false},
      {308, "get", "GET", false},   {303, "delete", "GET", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.method);
    auto target = resolve_redirect_target("http://h/a", c.status, "/b", c.method);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->method, c.expected);
    EXPECT_EQ(target->method_changed, c.changed);
  }
}

TEST(ResolveRedirectTargetTest, ResolvesLocationsAgainstTheBase) {
  struct Case {
    const char* base;
    const char* location;
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* path;
  };
  const Case cases[] = {
      {"http://h:8080/a/b", "/b", "http://h:8080/b", "h", 8080, "h:8080", "/b"},
      {"http://h:8080/a/b", "//h2/x", "http://h2/x", "h2", 80, "h2", "/x"},
      {"http://h/a/b", "c?d=1", "http://h/a/c?d=1", "h", 80, "h", "/a/c?d=1"},
      {"http://h/a/b?old", "?new", "http://h/a/b?new", "h", 80, "h", "/a/b?new"},
      {"http://h/a", "https://s:443/p", "https://s/p", "s", 443, "s", "/p"},
      {"https://h/a", "http://s:443/p", "http://s:443/p", "s", 443, "s:443", "/p"},
      {"http://h/a", "wss://s/p", "wss://s/p", "s", 443, "s:443", "/p"},
      {"http://h/a", "ftp://s/p", "ftp://s/p", "s", 21, "s:21", "/p"},
      {"http://h/a", "HTTPS://S.Example:8443/P#frag", "https://s.example:8443/P#frag", "s.example", 8443,
       "s.example:8443", "/P"},
      {"http://[::1]:81/", "/x", "http://[::1]:81/x", "[::1]", 81, "[::1]:81", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " + " << c.location);
    auto target = resolve_redirect_target(c.base, 302, c.location, "GET");
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->url, c.url);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->host_header, c.host_header);
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(request_target_authority(*target), std::string(c.host) + ":" + std::to_string(c.port));
  }
}

TEST(ResolveRedirectTargetTest, Failures) {
  struct Case {
    const char* base;
    const char* location;
    const char* message;
  };
  const Case cases[] = {
      {"/not-absolute", "/b", "invalid redirect base URL /not-absolute: relative URL without a base"},
      {"http://h/", "http://", "invalid redirect location http://: empty host"},
      {"http://h/", "http://h:70000/", "invalid redirect location http://h:70000/: invalid port number"},
      {"http://h/", "mailto:x@y", "redirect target has no host: mailto:x@y"},
      {"http://h/", "file:///etc/passwd", "redirect target has no host: file:///etc/passwd"},
      {"http://h/", "foo://s/p", "redirect target has no known port: foo://s/p"},
  };
  for (const auto& c : cases) {
    auto target = resolve_redirect_target(c.base, 301, c.location, "GET");
    ASSERT_FALSE(target.has_value()) << c.location;
    EXPECT_EQ(target.error().kind(), utils::ProxyError::Kind::InvalidHttpResponse);
    EXPECT_EQ(target.error().to_string(), std::string("Invalid HTTP response: ") + c.message);
  }
}

TEST(BreakpointRedirectContextTest, HopIndexSaturates) {
  auto ctx = make_breakpoint_redirect_context("http://h/a", "/b", 302, 1);
  EXPECT_EQ(ctx.source_url, "http://h/a");
  EXPECT_EQ(ctx.location, "/b");
  EXPECT_EQ(ctx.status_code, 302);
  EXPECT_EQ(ctx.hop_index, 1);
  EXPECT_EQ(make_breakpoint_redirect_context("", "", 301, 65534).hop_index, 65534);
  EXPECT_EQ(make_breakpoint_redirect_context("", "", 301, 65535).hop_index, 65535);
  EXPECT_EQ(make_breakpoint_redirect_context("", "", 301, 70000).hop_index, 65535);
}

}  // namespace
}  // namespace vantrel::protocols::shared
