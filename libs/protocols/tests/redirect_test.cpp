// Followed redirects and the hop a breakpoint shows.
#include "protocols/engines/shared/redirect.hpp"

#include <gtest/gtest.h>

namespace vantrel::protocols::shared {
namespace {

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

TEST(DropCredentialsOnOriginChangeTest, OnlyAnotherOriginLosesTheCredentials) {
  const auto request_headers = [] {
    return utils::HeaderMap{{"authorization", "Basic eDp5"}, {"Accept", "*/*"},   {"COOKIE", "a=1"},
                            {"Proxy-Authorization", "Basic cDpx"}, {"X-Cookie", "kept"}, {"Cookie", "b=2"}};
  };
  struct Case {
    RequestOrigin after;
    bool dropped;
  };
  const RequestOrigin before{"https", "api.example", 443};
  const Case cases[] = {
      {{"https", "api.example", 443}, false},
      {{"HTTPS", "API.Example", 443}, false},  // the same origin written in other letter case
      {{"http", "api.example", 443}, true},
      {{"https", "api.example", 8443}, true},
      {{"https", "evil.example", 443}, true},
      {{"https", "sub.api.example", 443}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.after.scheme) + "://" + std::string(c.after.host) + ":" + std::to_string(c.after.port));
    utils::HeaderMap headers = request_headers();
    const std::size_t removed = drop_credentials_on_origin_change(headers, before, c.after);
    if (c.dropped) {
      EXPECT_EQ(removed, 4u);
      EXPECT_EQ(headers, (utils::HeaderMap{{"Accept", "*/*"}, {"X-Cookie", "kept"}}));
    } else {
      EXPECT_EQ(removed, 0u);
      EXPECT_EQ(headers, request_headers());
    }
  }
}

TEST(DropCredentialsOnOriginChangeTest, FollowsTheHopsOfAResolvedRedirect) {
  auto hop = resolve_redirect_target("https://a.example/login", 302, "https://b.example/home", "GET");
  ASSERT_TRUE(hop.has_value());
  utils::HeaderMap headers{{"Authorization", "Bearer t"}, {"Host", "a.example"}};
  EXPECT_EQ(drop_credentials_on_origin_change(headers, {"https", "a.example", 443}, {hop->scheme, hop->host, hop->port}),
            1u);
  EXPECT_EQ(headers.find("Authorization"), nullptr);
  EXPECT_NE(headers.find("Host"), nullptr);
}

}  // namespace
}  // namespace vantrel::protocols::shared
