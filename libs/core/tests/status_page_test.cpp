#include "core/status_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "support/bytes.hpp"

namespace vantrel::core {
namespace {

using testing_support::bytes;

constexpr std::uint16_t kPort = 8899;

TEST(StatusPage, ExactBytes) {
  EXPECT_EQ(STATUS_PAGE.size(), 117u);
  EXPECT_EQ(std::string(STATUS_PAGE),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 18\r\n\r\nVantrel is running");
  const auto body = STATUS_PAGE.substr(STATUS_PAGE.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), 18u);
  EXPECT_EQ(kStatusPagePeekSize, 512u);
}

TEST(StatusPage, HostValuesThatNameTheProxy) {
  struct Case {
    std::string_view host;
    std::uint16_t listen_port;
    bool expected;
  };
  const Case cases[] = {
      {"localhost:8899", kPort, true},
      {"127.0.0.1:8899", kPort, true},
      {"0.0.0.0:8899", kPort, true},
      {"[::]:8899", kPort, true},
      {"::1:8899", kPort, true},  // the last colon separates the port
      {"localhost:+8899", kPort, true},
      {"localhost:08899", kPort, true},
      {"localhost:8898", kPort, false},
      {"[::1]:8899", kPort, false},  // only the unbracketed ::1 is listed
      {"LOCALHOST:8899", kPort, false},
      {"Localhost:8899", kPort, false},
      {"example.com:8899", kPort, false},
      {"127.0.0.2:8899", kPort, false},
      {"localhost.:8899", kPort, false},
      {" localhost:8899", kPort, false},
      // No valid port: the whole value is the host, on port 80.
      {"localhost", 80, true},
      {"localhost", kPort, false},
      {"127.0.0.1", 80, true},
      {"[::]", 80, true},
      {"localhost:", 80, false},
      {"localhost:99999", 80, false},
      {"localhost:99999", kPort, false},
      {"localhost:+", 80, false},
      {"localhost:-80", 80, false},
      {"localhost:8a", 80, false},
      {"::1", 80, false},  // "1" after the last colon is a port: host ":" on port 1
      {"::1", 1, false},
      {"", 80, false},
      {"localhost:80", 80, true},
      {"localhost:0", 0, true},
      {"localhost:65535", 65535, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_targets_proxy_itself(c.host, c.listen_port), c.expected)
        << "\"" << c.host << "\" on " << c.listen_port;
  }
}

TEST(StatusPage, RootCertificatePath) {
  struct Case {
    std::string_view target;
    bool expected;
  };
  const Case cases[] = {
      {"/ssl", true},
      {"/ssl?x=1", true},
      {"/ssl/ca.crt", true},
      {"/a/ssl", true},
      {"/a/ssl?download", true},
      {"http://localhost:8899/ssl", true},
      {"/", false},
      {"/SSL", false},
      {"/ssl.crt", false},
      {"/sslx", false},
      {"ssl", false},
      {"/a/ssl.pem", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_root_cert_path(c.target), c.expected) << c.target;
}

TEST(StatusPage, ReadsTargetAndFirstHostLine) {
  struct Case {
    std::string_view peeked;
    std::optional<std::string> target;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost:8899\r\n\r\n", "/", "localhost:8899"},
      {"GET /x HTTP/1.1\nHOST:   Localhost:8899  \n\n", "/x", "Localhost:8899"},
      {"GET   /spaced\t HTTP/1.1\r\nhost:localhost\r\n", "/spaced", "localhost"},
      {"GET /a HTTP/1.1\r\nHost: first\r\nHost: second\r\n", "/a", "first"},
      {"GET /a HTTP/1.1\r\nHost : localhost:8899\r\n", "/a", std::nullopt},  // blank before the colon
      {"GET /a HTTP/1.1\r\n X-Host: localhost\r\n", "/a", std::nullopt},
      {"GET\r\nHost: localhost:8899\r\n", std::nullopt, "localhost:8899"},
      {"host: localhost:8899 /ssl\r\n", "localhost:8899", "localhost:8899 /ssl"},  // the request line counts too
      {"GET /a HTTP/1.1\r\nHost: localhost:88", "/a", "localhost:88"},             // cut off by the peek size
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const PeekedRequest got = read_peeked_request(bytes(c.peeked));
    EXPECT_EQ(got.target, c.target) << c.peeked;
    EXPECT_EQ(got.host, c.host) << c.peeked;
  }
}

TEST(StatusPage, InvalidUtf8IsReplacedNotFatal) {
  const std::string peeked = "GET /\xff\xfe HTTP/1.1\r\nHost: local\xc3host:8899\r\n\r\n";
  const PeekedRequest got = read_peeked_request(bytes(peeked));
  EXPECT_EQ(got.target, "/\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(got.host, "local\xEF\xBF\xBDhost:8899");
  EXPECT_FALSE(request_targets_proxy_itself(bytes(peeked), kPort));
}

TEST(StatusPage, WholeRequestTest) {
  struct Case {
    std::string_view peeked;
    bool expected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost:8899\r\n\r\n", true},
      {"GET /favicon.ico HTTP/1.1\r\nUser-Agent: x\r\nHost: [::]:8899\r\n\r\n", true},
      {"HEAD / HTTP/1.1\r\nhost: 127.0.0.1:8899\r\n\r\n", true},
      {"GET\r\nHost: localhost:8899\r\n\r\n", true},  // no target at all is not the certificate path
      {"GET /ssl HTTP/1.1\r\nHost: localhost:8899\r\n\r\n", false},
      {"GET /ssl?x=1 HTTP/1.1\r\nHost: localhost:8899\r\n\r\n", false},
      {"GET /a/ssl HTTP/1.1\r\nHost: localhost:8899\r\n\r\n", false},
      {"GET /ssl/ca.crt HTTP/1.1\r\nHost: localhost:8899\r\n\r\n", false},
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
      // An absolute target names the destination, whatever the Host beside it says.
      {"GET http://127.0.0.1:9000/r/1 HTTP/1.1\r\nHost: 127.0.0.1:8899\r\n\r\n", false},
      {"GET http://user@127.0.0.1:9000/ HTTP/1.1\r\nHost: localhost:8899\r\n\r\n", false},
      {"GET http://localhost:8899/ HTTP/1.1\r\nHost: example.com\r\n\r\n", true},
      {"GET http://a@localhost:8899?q HTTP/1.1\r\nHost: example.com\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},  // port 80 is not ours
      {"GET / HTTP/1.1\r\nHost: [::1]:8899\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: example.com\r\nHost: localhost:8899\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"CONNECT localhost:8899 HTTP/1.1\r\nHost: localhost:8899\r\n\r\n", true},
      {"\x16\x03\x01\x00\xa5\x01\x00\x00", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_targets_proxy_itself(bytes(c.peeked), kPort), c.expected) << c.peeked;
}

TEST(StatusPage, OnlyLoopbackClientsOnAKnownPortAreChecked) {
  namespace ip = boost::asio::ip;
  struct Case {
    std::string_view address;
    std::uint16_t local_port;
    bool expected;
  };
  const Case cases[] = {
      {"127.0.0.1", kPort, true},     {"127.255.0.9", kPort, true},
      {"::1", kPort, true},           {"::ffff:127.0.0.1", kPort, true},  // an IPv4 client on a dual-stack listener
      {"127.0.0.1", 0, false},        {"::1", 0, false},
      {"192.168.1.20", kPort, false}, {"10.0.0.1", kPort, false},
      {"0.0.0.0", kPort, false},      {"::", kPort, false},
      {"fe80::1", kPort, false},      {"::ffff:10.0.0.1", kPort, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_page_check_applies(ip::make_address(std::string(c.address)), c.local_port), c.expected)
        << c.address << " " << c.local_port;
  }
}

}  // namespace
}  // namespace vantrel::core
