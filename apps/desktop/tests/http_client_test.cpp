// The request sender against origins and proxies of our own on loopback: the
// proxy text rules, what goes on the wire, how responses come back, the limits
// (time, size) and every failure text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/http_client.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "rules/rule_outcome.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/origin_server.hpp"
#include "support/program_files.hpp"
#include "support/tls_test_server.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::http_client_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using http_client::ParsedProxyUrl;
using http_client::SendRequestParams;
using http_client::SendRequestResponse;
using http_client::SenderOptions;
using Clock = std::chrono::steady_clock;

// Folders whose home holds (or lacks) the program's root certificate.
class HomeFolders final : public platform::Folders {
 public:
  explicit HomeFolders(fs::path home) : home_(std::move(home)) {}
  std::optional<fs::path> home_dir() const override { return home_; }
  std::optional<fs::path> executable_path() const override { return std::nullopt; }
  std::optional<fs::path> local_cache_dir() const override { return home_ / ".cache"; }

 private:
  fs::path home_;
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Reads up to the end of a request head; false when the client went away first.
asio::awaitable<bool> read_head(tcp::socket& socket) {
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    head.append(buf, n);
  }
  co_return true;
}

// Answers each request with a 200 and a body of `total` bytes, written until
// the client goes away; counts what it managed to send.
class HugeOrigin {
 public:
  HugeOrigin(std::uint64_t total, bool announce_length)
      : server_([this, total, announce_length](tcp::socket socket) { return serve(std::move(socket), total, announce_length); }) {}
  std::uint16_t port() const { return server_.port(); }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t total, bool announce_length) {
    if (!co_await read_head(socket)) co_return;
    const std::string reply = announce_length
                                  ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"
                                  : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    const std::string piece(64 * 1024, 'x');
    for (std::uint64_t left = total; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      auto [ec, written] =
          co_await asio::async_write(socket, asio::buffer(piece.data(), n), asio::as_tuple(asio::use_awaitable));
      sent_ += written;
      if (ec) co_return;
      left -= n;
    }
  }

  std::atomic<std::uint64_t> sent_{0};
  test::LoopbackServer server_;
};

SendRequestParams get_params(std::string url) { return SendRequestParams{std::move(url), "GET", {}, {}, {}}; }

// The value the response holds under `name`, or "<absent>".
std::string header(const SendRequestResponse& response, std::string_view name) {
  const std::string* value = response.headers.find(name);
  return value != nullptr ? *value : std::string("<absent>");
}

class SendRequestTest : public testing::Test {
 protected:
  SendRequestTest() { options_.folders = &folders_; }

  CommandResult<SendRequestResponse> send(SendRequestParams params) {
    return utils::block_on(runtime_, http_client::send_request_with(std::move(params), options_));
  }
  static SendRequestParams get(std::string url) { return get_params(std::move(url)); }
  std::string origin_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(origin_.port()) + path;
  }

  platform::testing_support::TempDir home_;
  HomeFolders folders_{home_.path()};
  SenderOptions options_;
  test::OriginServer origin_;
  utils::Runtime runtime_{utils::RuntimeOptions{1, 2}};
};

TEST(ProxyUrlRulesTest, TrimsPrefixesParsesAndMasks) {
  struct Case {
    std::string text;
    ParsedProxyUrl parsed;
  };
  const std::vector<Case> cases = {
      {"  127.0.0.1:8888 ", {"http://127.0.0.1:8888/", "http://127.0.0.1:8888/", "http", true}},
      {"SOCKS5H://127.0.0.1:1080", {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080", "socks5h", false}},
      {"https://proxy.test", {"https://proxy.test/", "https://proxy.test/", "https", false}},
      {"http://user:se%20cret@127.0.0.1:3128",
       {"http://user:se%20cret@127.0.0.1:3128/", "http://****:****@127.0.0.1:3128/", "http", false}},
      {"socks5://user@127.0.0.1", {"socks5://user@127.0.0.1", "socks5://****@127.0.0.1", "socks5", false}},
      {"http://:secret@127.0.0.1:80", {"http://:secret@127.0.0.1/", "http://:****@127.0.0.1/", "http", false}},
  };
  for (const auto& c : cases) {
    const auto got = http_client::parse_proxy_url(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.parsed) << c.text;
  }
}

TEST(ProxyUrlRulesTest, RefusesWithTheTextAsTyped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t ", "Proxy URL cannot be empty"},
      {"ftp://127.0.0.1:21", "Unsupported proxy scheme 'ftp'. Use http, https, socks5 or socks5h"},
      {" http://127.0.0.1:99999", "Invalid proxy URL ' http://127.0.0.1:99999': invalid port number"},
      {"http://[::1", "Invalid proxy URL 'http://[::1': invalid IPv6 address"},
      // The only "://" is in the query, so nothing is put in front.
      {"proxy.test:8080?next=http://x", "Unsupported proxy scheme 'proxy.test'. Use http, https, socks5 or socks5h"},
  };
  for (const auto& [text, error] : cases) {
    const auto got = http_client::parse_proxy_url(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), error);
  }
}

TEST(StatusTextTest, PhrasesOfTheSendersTable) {
  const std::vector<std::pair<std::uint16_t, std::string_view>> cases = {
      {200, "OK"},          {102, "Processing"},   {203, "Non Authoritative Information"},
      {226, "IM Used"},     {302, "Found"},        {418, "I'm a teapot"},
      {299, "Unknown"},     {511, "Network Authentication Required"}, {999, "Unknown"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http_client::status_text(status), text) << status;
}

TEST_F(SendRequestTest, PutsOnlyWhatTheCallerGaveOnTheWire) {
  origin_.add_echo("/echo");
  const auto plain = send(get(origin_url("/echo")));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->body.starts_with("GET /echo HTTP/1.1\r\n")) << plain->body;
  EXPECT_NE(plain->body.find("\r\nAccept: */*\r\n"), std::string::npos) << plain->body;
  EXPECT_NE(plain->body.find("\r\nHost: 127.0.0.1:"), std::string::npos) << plain->body;
  for (const char* absent : {"User-Agent", "Accept-Encoding", "Expect", "Content-Type", "Content-Length", "Cookie"}) {
    EXPECT_EQ(plain->body.find(absent), std::string::npos) << absent << " in\n" << plain->body;
  }

  SendRequestParams post{origin_url("/echo?x=1"), "post", {{"X-Token", "a b"}, {"accept", "text/plain"}}, "hello", {}};
  const auto sent = send(post);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->body.starts_with("post /echo?x=1 HTTP/1.1\r\n")) << sent->body;
  EXPECT_NE(sent->body.find("\r\nX-Token: a b\r\n"), std::string::npos) << sent->body;
  EXPECT_NE(sent->body.find("\r\naccept: text/plain\r\n"), std::string::npos) << sent->body;
  EXPECT_EQ(sent->body.find("*/*"), std::string::npos) << sent->body;
  EXPECT_NE(sent->body.find("\r\nContent-Length: 5\r\n"), std::string::npos) << sent->body;
  EXPECT_EQ(sent->body.find("Content-Type"), std::string::npos) << sent->body;
  EXPECT_TRUE(sent->body.ends_with("\r\n\r\nhello")) << sent->body;

  // An empty body is a body, but there is nothing to announce.
  const auto empty = send(SendRequestParams{origin_url("/echo"), "PUT", {}, "", {}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->body.starts_with("PUT /echo HTTP/1.1\r\n")) << empty->body;
  EXPECT_EQ(empty->body.find("Content-Length"), std::string::npos) << empty->body;
}

// The framing and routing lines are the sender's: a given Content-Length or
// Proxy-Connection never goes out, and a given Host only when it names the
// URL's own authority or the caller typed it (the client writes it first,
// spelled "Host").
TEST_F(SendRequestTest, TheSenderOwnsTheLengthAndTheHostOfTheURL) {
  origin_.add_echo("/echo");
  const std::string port = std::to_string(origin_.port());
  const std::string authority = "localhost:" + port;
  struct Case {
    std::string name;
    utils::HeaderMap headers;
    bool keep_host;
    std::optional<std::string> body;
    std::vector<std::string> lines;   // in the head, once each
    std::vector<std::string> absent;  // nowhere in the head
  };
  const std::vector<Case> cases = {
      {"a Host of another authority", {{"Host", "other.test"}}, false, {}, {"Host: " + authority}, {"other.test"}},
      {"a Host without the URL's port", {{"host", "127.0.0.1"}}, false, {}, {"Host: " + authority}, {"host: "}},
      {"the URL's own authority, as written", {{"HOST", "LOCALHOST:" + port}}, false, {}, {"Host: LOCALHOST:" + port},
       {"localhost:"}},
      {"a typed Host", {{"Host", "other.test"}}, true, {}, {"Host: other.test"}, {"Host: " + authority}},
      {"Proxy-Connection", {{"Proxy-Connection", "keep-alive"}, {"X-After", "1"}}, false, {}, {"X-After: 1"},
       {"Proxy-Connection", "keep-alive"}},
      {"a length for no body", {{"Content-Length", "12"}}, false, "", {}, {"Content-Length"}},
      {"a length for a body", {{"CONTENT-LENGTH", "2"}, {"X-After", "1"}}, false, "four",
       {"Content-Length: 4", "X-After: 1"}, {"CONTENT-LENGTH"}},
  };
  for (const auto& c : cases) {
    SendRequestParams params{"http://" + authority + "/echo", "PUT", c.headers, c.body, {}};
    params.keep_host = c.keep_host;
    const auto got = send(params);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    const std::string head = got->body.substr(0, got->body.find("\r\n\r\n") + 2);
    for (const auto& line : c.lines) {
      EXPECT_EQ(testing_support::count_occurrences(head, "\r\n" + line + "\r\n"), 1) << c.name << ":\n" << head;
    }
    EXPECT_EQ(testing_support::count_occurrences(utils::ascii_lowercase(head), "\r\nhost: "), 1) << c.name;
    for (const auto& text : c.absent) EXPECT_EQ(head.find(text), std::string::npos) << c.name << ":\n" << head;
    EXPECT_EQ(got->body.substr(head.size() + 2), c.body.value_or("")) << c.name;
  }
}

// A URL goes out as it was typed, so that a signed one still matches its
// signature; one the request line cannot carry goes in its parsed form.
TEST_F(SendRequestTest, TheTargetIsTheURLAsTyped) {
  origin_.add_echo("/echo");
  origin_.add_echo("/echo/a%2Fb");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/echo?flag&c=%20&d=it's&e=1;f=2", "/echo?flag&c=%20&d=it's&e=1;f=2"},
      {"/echo/a%2Fb?x=%7E~", "/echo/a%2Fb?x=%7E~"},
      {"/echo?q=a b", "/echo?q=a%20b"},
      {"/echo?q=\xc3\xa9", "/echo?q=%C3%A9"},
  };
  for (const auto& [typed, target] : cases) {
    const auto got = send(get(origin_url(typed)));
    ASSERT_TRUE(got) << typed << ": " << got.error();
    EXPECT_TRUE(got->body.starts_with("GET " + target + " HTTP/1.1\r\n")) << typed << ":\n" << got->body;
  }
}

// A breakpoint holds a request through this program's proxy at the request
// stage and again at the response stage; the call outlasts both holds.
TEST(SendRequestLimitTest, ACallThroughAProxyOutlastsABreakpointsHolds) {
  const std::chrono::milliseconds holds = 2 * std::chrono::seconds(rules::kMaxBreakpointTimeoutSec);
  EXPECT_EQ(http_client::total_timeout_for(SenderOptions{}, false), 30s);
  EXPECT_EQ(http_client::total_timeout_for(SenderOptions{}, true), holds + 30s);
  SenderOptions own;
  own.total_timeout = 700ms;
  EXPECT_EQ(http_client::total_timeout_for(own, true), 700ms);
  EXPECT_EQ(http_client::total_timeout_for(own, false), 700ms);
}

TEST_F(SendRequestTest, ReturnsStatusHeadersAndBodiesAsTheyCame) {
  const std::string gzip_hello(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
  origin_.add_fixed("/found", {302, "Found", {{"Location", "/elsewhere"}}, ""});
  origin_.add_fixed("/odd", {299, "Fine", {}, "ok"});
  origin_.add_fixed("/cookies", {200, "OK", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Raw", "caf\xc3\xa9"},
                                             {"X-Mixed-Case", "v"}}, ""});
  origin_.add_fixed("/utf8", {200, "OK", {}, "caf\xc3\xa9s"});
  origin_.add_fixed("/jpeg", {200, "OK", {}, std::string("\xff\xd8\xff", 3)});
  origin_.add_fixed("/latin1", {200, "OK", {}, "caf\xe9"});
  origin_.add_fixed("/gzip", {200, "OK", {{"Content-Encoding", "gzip"}}, gzip_hello});
  origin_.add_fixed("/empty", {200, "OK", {}, ""});

  struct Case {
    std::string path;
    std::uint16_t status;
    std::string status_text;
    std::string body;
    std::optional<std::string> base64;
    double size;
  };
  const std::vector<Case> cases = {
      {"/found", 302, "Found", "", std::nullopt, 0},
      {"/odd", 299, "Unknown", "ok", std::nullopt, 2},
      {"/utf8", 200, "OK", "caf\xc3\xa9s", std::nullopt, 6},
      {"/jpeg", 200, "OK", "[Binary data, 3 bytes]", "/9j/", 3},
      {"/latin1", 200, "OK", "[Binary data, 4 bytes]", "Y2Fm6Q==", 4},
      {"/gzip", 200, "OK", "[Binary data, 25 bytes]", "H4sIAAAAAAAC/8tIzcnJBwCGphA2BQAAAA==", 25},
      {"/empty", 200, "OK", "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto got = send(get(origin_url(c.path)));
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(got->status, c.status) << c.path;
    EXPECT_EQ(got->status_text, c.status_text) << c.path;
    EXPECT_EQ(got->body, c.body) << c.path;
    EXPECT_EQ(got->body_base64, c.base64) << c.path;
    EXPECT_EQ(got->is_binary, c.base64.has_value()) << c.path;
    EXPECT_EQ(got->size, c.size) << c.path;
    EXPECT_EQ(got->time, static_cast<double>(static_cast<std::uint64_t>(got->time))) << c.path;
  }

  const auto found = send(get(origin_url("/found")));
  ASSERT_TRUE(found);
  EXPECT_EQ(header(*found, "location"), "/elsewhere");
  EXPECT_EQ(origin_.request_heads().back().find("/elsewhere"), std::string::npos);
  const auto cookies = send(get(origin_url("/cookies")));
  ASSERT_TRUE(cookies);
  EXPECT_EQ(header(*cookies, "set-cookie"), "a=1\nb=2");
  EXPECT_EQ(header(*cookies, "x-mixed-case"), "v");
  EXPECT_EQ(header(*cookies, "x-raw"), "<absent>");
  const auto gzip = send(get(origin_url("/gzip")));
  ASSERT_TRUE(gzip);
  EXPECT_EQ(header(*gzip, "content-encoding"), "gzip");
}

TEST_F(SendRequestTest, TimeStopsAtTheHeadAndAStalledBodyComesBackEmpty) {
  origin_.add_slow("/slow", {"ab", "cd"}, 400ms);
  const auto slow = send(get(origin_url("/slow")));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->body, "abcd");
  EXPECT_LT(slow->time, 400.0);

  testing_support::LogCapture logs;
  origin_.add_slow("/stall", {"ab", "cd"}, 5s);
  options_.body_timeout = 300ms;
  const auto started = Clock::now();
  const auto stalled = send(get(origin_url("/stall")));
  EXPECT_LT(Clock::now() - started, 3s);
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_EQ(stalled->status, 200);
  EXPECT_EQ(stalled->body, "");
  EXPECT_EQ(stalled->size, 0);
  EXPECT_TRUE(logs.contains("WARNING vantrel_lib::api::http_client: Timed out reading response body (status=200). "
                            "Returning empty body."))
      << logs.joined();
}

TEST_F(SendRequestTest, UnreachableAndSilentServersFailWithTheSendText) {
  testing_support::LogCapture logs;
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const auto refused = send(get(refused_url));
  ASSERT_FALSE(refused);
  const std::string refused_failure = "cannot connect to " + refused_url.substr(7, refused_url.size() - 8) +
                                      ": Connection refused (os error 111)";
  EXPECT_EQ(refused.error(), "Failed to send request: " + refused_failure + ". URL: " + refused_url + ", Proxy: none");
  EXPECT_TRUE(logs.contains("ERROR vantrel_lib::api::http_client: Request failed: url=" + refused_url +
                            ", proxy=none, error=" + refused_failure))
      << logs.joined();

  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  SendRequestParams through = get(origin_url("/x"));
  through.proxy = dead_proxy;
  const auto no_proxy = send(through);
  ASSERT_FALSE(no_proxy);
  EXPECT_EQ(no_proxy.error(), "Failed to send request: cannot connect to the proxy at " +
                                  dead_proxy.substr(7, dead_proxy.size() - 8) +
                                  ": Connection refused (os error 111). URL: " + origin_url("/x") +
                                  ", Proxy: " + dead_proxy);

  origin_.add_late("/late", "too late", 10s);
  options_.total_timeout = 500ms;
  const auto started = Clock::now();
  const auto silent = send(get(origin_url("/late")));
  EXPECT_LT(Clock::now() - started, 3s);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Failed to send request: no response within 500 ms. URL: " + origin_url("/late") +
                                ", Proxy: none");
}

TEST_F(SendRequestTest, AProxyThatRefusesTheTunnelIsNamedWithItsAnswer) {
  test::LoopbackServer refusing([](tcp::socket socket) -> asio::awaitable<void> {
    if (!co_await read_head(socket)) co_return;
    const std::string_view answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  });
  SendRequestParams params = get("https://site.test/");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  params.proxy = proxy;
  const auto got = send(params);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to send request: the proxy at 127.0.0.1:" + std::to_string(refusing.port()) +
                             " refused the tunnel to site.test:443: 403 Forbidden. URL: https://site.test/, Proxy: " +
                             proxy);
}

TEST_F(SendRequestTest, AGibibyteAnswerStopsAtTheCap) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  for (const bool announced : {true, false}) {
    HugeOrigin huge(kGiB, announced);
    const std::string url = "http://127.0.0.1:" + std::to_string(huge.port()) + "/huge";
    const auto got = send(get(url));
    ASSERT_FALSE(got) << "announced=" << announced;
    EXPECT_EQ(got.error(), "Failed to read response body: larger than the 32 MiB limit. URL: " + url);
    // The client stopped reading: what the origin got out is the cap at most,
    // plus what the sockets' buffers held.
    EXPECT_LT(huge.sent(), http_client::kMaxResponseBodyBytes + (std::uint64_t{16} << 20)) << "announced=" << announced;
  }
}

TEST_F(SendRequestTest, RefusedRequestsNeverReachTheNetwork) {
  testing_support::LogCapture logs;
  const std::string url = origin_url("/");
  const auto refused = [](std::string_view failure, std::string_view u) {
    return fmt::format("Failed to send request: {}. URL: {}, Proxy: none", failure, u);
  };
  struct Case {
    SendRequestParams params;
    std::string error;
  };
  SendRequestParams both{url, "POST", {}, "text", {}};
  both.body_base64 = "dGV4dA==";
  SendRequestParams not_base64{url, "POST", {}, {}, {}};
  not_base64.body_base64 = "dGV4dA";
  const std::vector<Case> cases = {
      {{url, "GET", {{"Bad Name", "v"}}, {}, {}}, refused("invalid header name \"Bad Name\"", url)},
      {{url, "GET", {{"X-Split", "a\r\nInjected: 1"}}, {}, {}}, refused("invalid value of header \"X-Split\"", url)},
      {{url, "GET", {{"X-Utf8", "caf\xc3\xa9"}}, {}, {}}, refused("invalid value of header \"X-Utf8\"", url)},
      {{"127.0.0.1:1/x", "GET", {}, {}, {}},
       refused("invalid URL: relative URL without a base", "127.0.0.1:1/x")},
      {{"ftp://127.0.0.1/x", "GET", {}, {}, {}},
       refused("unsupported URL scheme \"ftp\" (only http and https are sent)", "ftp://127.0.0.1/x")},
      {{"file:///etc/passwd", "GET", {}, {}, {}},
       refused("unsupported URL scheme \"file\" (only http and https are sent)", "file:///etc/passwd")},
      {{url, "", {}, {}, {}}, "Invalid HTTP method: invalid HTTP method"},
      {{url, "GE T", {}, {}, {}}, "Invalid HTTP method: invalid HTTP method"},
      {both, "Invalid request body: give body or body_base64, not both"},
      {not_base64, "Invalid request body: body_base64 is not base64: Invalid padding"},
      {{url, "HEAD", {}, "text", {}}, "Invalid request body: a HEAD request cannot carry one"},
      {{url, "GET", {}, {}, "  "}, "Proxy error: Proxy URL cannot be empty"},
      {{url, "GET", {}, {}, "ftp://127.0.0.1"},
       "Proxy error: Unsupported proxy scheme 'ftp'. Use http, https, socks5 or socks5h"},
      {{url, "GET", {}, {}, "http://127.0.0.1:99999"},
       "Proxy error: Invalid proxy URL 'http://127.0.0.1:99999': invalid port number"},
  };
  for (const auto& c : cases) {
    const auto got = send(c.params);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(origin_.connection_count(), 0u);
  EXPECT_TRUE(logs.contains("ERROR vantrel_lib::api::http_client: Request failed: url=" + url +
                            ", proxy=none, error=invalid header name \"Bad Name\""))
      << logs.joined();
}

TEST_F(SendRequestTest, GoesThroughTheGivenProxyWithItsCredentialsAndLogsNeither) {
  // The origin stands in for a plain HTTP proxy: it answers absolute-form
  // requests by their path and records their heads.
  origin_.add_fixed("/via", {200, "OK", {}, "proxied"});
  testing_support::LogCapture logs;
  // The program's own environment: no proxy for any host, and a system proxy
  // that leads nowhere.
  platform::testing_support::ScopedEnv no_proxy("NO_PROXY", "*");
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  platform::testing_support::ScopedEnv http_proxy("http_proxy", dead);

  SendRequestParams params = get("http://site.test/via?token=s3cr3t-query");
  params.proxy = "user:pa55word@127.0.0.1:" + std::to_string(origin_.port());
  const auto got = send(params);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "proxied");
  const std::string head = origin_.request_heads().back();
  EXPECT_TRUE(head.starts_with("GET http://site.test/via?token=s3cr3t-query HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwYTU1d29yZA==\r\n"), std::string::npos) << head;

  const std::string display = "http://****:****@127.0.0.1:" + std::to_string(origin_.port()) + "/";
  EXPECT_TRUE(logs.contains("INFO vantrel_lib::api::http_client: send_request command invoked: method=GET, "
                            "url=http://site.test/via, proxy=" + display))
      << logs.joined();
  EXPECT_TRUE(logs.contains("DEBUG vantrel_lib::api::http_client: Configured proxy: " + display +
                            " (scheme=http) [auto-added http:// prefix]"))
      << logs.joined();
  EXPECT_TRUE(logs.contains("INFO vantrel_lib::api::http_client: Request completed: status=200, time="))
      << logs.joined();
  EXPECT_FALSE(logs.contains("pa55word")) << logs.joined();
  EXPECT_FALSE(logs.contains("s3cr3t-query")) << logs.joined();

  // Without a proxy the request goes straight to the target, whatever the
  // environment says.
  origin_.add_fixed("/direct", {200, "OK", {}, "direct"});
  const auto direct = send(get(origin_url("/direct")));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->body, "direct");
}

TEST_F(SendRequestTest, TrustsThePlatformRootsAndTheProgramsOwnRootOnly) {
  test::TlsTestServer tls;
  tls.add_fixed("/secure", {200, "OK", {}, "over tls"});
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/secure";

  const auto untrusted = send(get(url));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "Failed to send request: the certificate of 127.0.0.1:" + std::to_string(tls.port()) +
                                   " is not trusted: self-signed certificate in certificate chain. URL: " + url +
                                   ", Proxy: none");

  fs::create_directories(home_.path() / ".vantrel" / "certs");
  std::ofstream(home_.path() / ".vantrel" / "certs" / "root_ca.crt") << tls.ca_pem();
  const auto trusted = send(get(url));
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, "over tls");
}

TEST_F(SendRequestTest, ACancelledCallEndsAtOnce) {
  // A peer that never answers, and cancels the call once the request is in.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  test::LoopbackServer silent([cancel](tcp::socket socket) -> asio::awaitable<void> {
    char buf[2048];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      cancel->store(true);
    }
  });
  options_.cancel = cancel;
  const auto started = Clock::now();
  const auto got = send(get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), http_client::kCancelledText);
}

TEST(SendRequestShutdownTest, AStoppingRuntimeEndsAPendingCallAtOnce) {
  std::promise<void> request_in;
  std::once_flag once;
  test::LoopbackServer silent([&](tcp::socket socket) -> asio::awaitable<void> {
    char buf[2048];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::call_once(once, [&] { request_in.set_value(); });
    }
  });
  Clock::time_point stopping;
  {
    utils::Runtime runtime{utils::RuntimeOptions{1, 2}};
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    auto call = [url]() -> asio::awaitable<void> { (void)co_await http_client::send_request(get_params(url)); };
    asio::co_spawn(runtime.executor(), call(), asio::detached);
    ASSERT_EQ(request_in.get_future().wait_for(5s), std::future_status::ready);
    stopping = Clock::now();
  }
  EXPECT_LT(Clock::now() - stopping, 2s);
}

}  // namespace
}  // namespace vantrel::app::api::http_client_test
