// Host and port from CONNECT targets, Host fields and "host:port" texts.
#include <gtest/gtest.h>

#include "protocols/engines/http1/request_target.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::ProxyError;

HostPort hp(std::string_view host, std::uint16_t port) { return HostPort{utils::Host::parse(host), port}; }

// Either the expected value or the expected error text.
template <class T>
struct Case {
  std::string input;
  std::optional<T> value;
  std::string error;
};

template <class T, class F>
void check(const std::vector<Case<T>>& cases, F&& f) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const utils::Result<T> got = f(c.input);
    if (c.value) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ProxyError::Kind::InvalidHttpRequest);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(RequestTargetTest, ConnectTarget) {
  check<std::string>(
      {
          {"example.com:443", "example.com:443", ""},
          {"example.com:+443", "example.com:+443", ""},
          {"example.com:0443", "example.com:0443", ""},
          {"[::1]:8443", "[::1]:8443", ""},
          {":443", ":443", ""},
          {"example.com", std::nullopt, "Invalid CONNECT target 'example.com': missing port"},
          {"example.com:https", std::nullopt, "Invalid CONNECT target 'example.com:https': port must be a number"},
          {"example.com:70000", std::nullopt, "Invalid CONNECT target 'example.com:70000': port must be a number"},
          {"example.com:", std::nullopt, "Invalid CONNECT target 'example.com:': port must be a number"},
          {"example.com:+", std::nullopt, "Invalid CONNECT target 'example.com:+': port must be a number"},
          {"example.com:-1", std::nullopt, "Invalid CONNECT target 'example.com:-1': port must be a number"},
          {"example.com: 443", std::nullopt, "Invalid CONNECT target 'example.com: 443': port must be a number"},
          // The last group of a bracketed address without a port is no port.
          {"[::1]", std::nullopt, "Invalid CONNECT target '[::1]': port must be a number"},
      },
      [](const std::string& s) { return parse_connect_target(s); });
}

TEST(RequestTargetTest, HostHeader) {
  check<std::string>(
      {
          {"example.com", "example.com:80", ""},
          {"example.com:8080", "example.com:8080", ""},
          {"", ":80", ""},
          {"[::1]", "[::1]:80", ""},
          {"[::1]:8080", "[::1]:8080", ""},
          {"::1", "::1", ""},  // unbracketed: its last group reads as the port
          {"[::1", std::nullopt, "Invalid IPv6 address format '[::1': missing closing bracket"},
          {"[::1]8080", std::nullopt, "Invalid IPv6 address format '[::1]8080': expected '[addr]:port' or '[addr]'"},
          {"[::1]:", std::nullopt, "Invalid port in IPv6 address '[::1]:': port must be a number"},
          {"[::1]:http", std::nullopt, "Invalid port in IPv6 address '[::1]:http': port must be a number"},
          {"example.com:", std::nullopt, "Invalid port in host 'example.com:': port must be a number"},
          {"example.com:99999", std::nullopt, "Invalid port in host 'example.com:99999': port must be a number"},
          // Non-ASCII inside the brackets: the byte after ']' decides.
          {"[f\xC3\xBC]:81", "[f\xC3\xBC]:81", ""},
          {"[f\xC3\xBC]x", std::nullopt, "Invalid IPv6 address format '[f\xC3\xBC]x': expected '[addr]:port' or '[addr]'"},
      },
      [](const std::string& s) { return parse_host_header(s); });
}

TEST(RequestTargetTest, HostPort) {
  check<HostPort>(
      {
          {"example.com:443", hp("example.com", 443), ""},
          {"[::1]:443", hp("::1", 443), ""},
          {":80", hp("", 80), ""},
          {"a:b:8080", hp("a:b", 8080), ""},
          {"host:0", hp("host", 0), ""},
          {"host:+8", hp("host", 8), ""},
          {"[f\xC3\xBC]:81", hp("f\xC3\xBC", 81), ""},
          {"example.com", std::nullopt, "Missing port in 'example.com'"},
          {"[::1]", std::nullopt, "Invalid IPv6 address format '[::1]'"},
          {"[::1]x443", std::nullopt, "Invalid IPv6 address format '[::1]x443'"},
          {"[::1", std::nullopt, "Invalid IPv6 address format '[::1'"},
          {"[::1]:", std::nullopt, "Invalid port in '[::1]:'"},
          {"host:65536", std::nullopt, "Invalid port in 'host:65536'"},
          {"host:", std::nullopt, "Invalid port in 'host:'"},
      },
      [](const std::string& s) { return parse_host_port(s); });
}

TEST(RequestTargetTest, SplitHostPort) {
  check<std::string>(
      {
          {"[::1]", "::1", ""},
          {"[::1]:443", "::1", ""},
          {"[::1]garbage", "::1", ""},
          {"example.com", "example.com", ""},
          {"example.com:443", "example.com", ""},
          {"example.com:notaport", "example.com", ""},
          {"", "", ""},
          {"[::1", std::nullopt, "Invalid IPv6 address format '[::1'"},
      },
      [](const std::string& s) { return split_host_port(s); });
}

}  // namespace
}  // namespace vantrel::protocols::http1
