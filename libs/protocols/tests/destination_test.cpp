// Where a proxied request goes, and the target the destination gets.
#include "protocols/exchange/destination.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vantrel::protocols::exchange {
namespace {

TEST(DestinationTest, TheAbsoluteFormDecidesAndHostDecidesOtherwise) {
  struct Case {
    const char* target;
    std::optional<std::string> host;
    const char* scheme;
    const char* authority;
    const char* host_value;
    const char* origin_target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", "x", "http", "127.0.0.1:8080", "127.0.0.1:8080", "/x"},
      {"http://example.com/a?b", std::nullopt, "http", "example.com:80", "example.com", "/a?b"},
      {"HTTP://Example.com", "other", "http", "Example.com:80", "Example.com", "/"},
      {"https://example.com?q=1", "x", "https", "example.com:443", "example.com", "/?q=1"},
      {"http://user:pw@[::1]:81/p#frag", "x", "http", "[::1]:81", "[::1]:81", "/p"},
      {"/x", "app.test", "http", "app.test:80", "app.test", "/x"},
      {"/x", "[::1]:8443", "http", "[::1]:8443", "[::1]:8443", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto d = parse_destination(c.target, c.host ? &*c.host : nullptr);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->scheme, c.scheme);
    EXPECT_EQ(d->authority, c.authority);
    EXPECT_EQ(d->host_value, c.host_value);
    EXPECT_EQ(d->origin_target, c.origin_target);
  }
  auto v6 = parse_destination("http://[::1]:81/", nullptr);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 81);
}

TEST(DestinationTest, ErrorsNameWhatIsMissingOrMalformed) {
  const std::string bad_port = "h:port";
  struct Case {
    const char* target;
    const std::string* host;
    const char* text;
  };
  const Case cases[] = {
      {"/x", nullptr, "Invalid HTTP request: 缺少 Host 头"},
      {"/x", &bad_port, "Invalid HTTP request: Invalid port in host 'h:port': port must be a number"},
      {"http:///x", nullptr, "Invalid HTTP request: Invalid request target 'http:///x': missing host"},
  };
  for (const auto& c : cases) {
    auto d = parse_destination(c.target, c.host);
    ASSERT_FALSE(d) << c.target;
    EXPECT_EQ(d.error().to_string(), c.text);
  }
}

TEST(DestinationTest, TheTargetGoesOnAsTheClientWroteIt) {
  struct Case {
    const char* target;
    const char* sent;
  };
  const Case cases[] = {
      {"http://h/a/%2e%2e/admin", "/a/%2e%2e/admin"},
      {"http://h/a\\..\\admin", "/a\\..\\admin"},
      {"http://h/a/../b/./c", "/a/../b/./c"},
      {"http://h/%7Euser?x=%41", "/%7Euser?x=%41"},
      {"http://h", "/"},
      {"/a/../b", "/a/../b"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_form_target(c.target), c.sent) << c.target;
}

}  // namespace
}  // namespace vantrel::protocols::exchange
