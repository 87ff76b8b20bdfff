// The shared test servers, checked with our own TcpStream client and with curl.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/async_test.hpp"
#include "support/origin_server.hpp"
#include "support/tls_test_server.hpp"
#include "utils/stream.hpp"

namespace vantrel::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using utils::EngineStream;

asio::awaitable<std::string> read_to_end(EngineStream& s) {
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return got;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Reads exactly `size` bytes.
asio::awaitable<std::string> read_n(EngineStream& s, std::size_t size) {
  std::string out(size, '\0');
  auto r = co_await s.read_exact({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  co_return r ? out : std::string();
}

class OriginServerTest : public ::testing::Test {
 protected:
  utils::BoxedStream connect() {
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), origin.port()});
    return utils::make_tcp_stream(std::move(socket));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(origin.port()) + path; }

  asio::io_context io;
  OriginServer origin;
};

TEST_F(OriginServerTest, KeepAliveServesSeveralRequestsAndRecordsTheirExactHeads) {
  origin.add_fixed("/a", {201, "Created", {{"X-Test", "1"}}, "alpha"});
  origin.add_fixed("/b", {200, "OK", {}, "beta"});
  auto s = connect();
  const std::string first = "GET /a?q=1 HTTP/1.1\r\nHost: x\r\nX-Mixed-Case: V\r\n\r\n";
  const std::string second = "GET http://x/b HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(run_until_done(io, s->write_all(first + second)));
  const std::string a = "HTTP/1.1 201 Created\r\nX-Test: 1\r\nContent-Length: 5\r\n\r\nalpha";
  const std::string b = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbeta";
  EXPECT_EQ(run_until_done(io, read_n(*s, a.size() + b.size())), a + b);
  EXPECT_EQ(origin.request_heads(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(origin.connection_count(), 1u);

  ASSERT_TRUE(run_until_done(io, s->write_all("GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(run_until_done(io, read_to_end(*s)), "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
}

TEST_F(OriginServerTest, EchoReturnsTheRequestHeadAndBody) {
  origin.add_echo("/echo");
  auto s = connect();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(run_until_done(io, s->write_all(head + "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n")));
  const std::string body = head + "abcde";
  EXPECT_EQ(run_until_done(io, read_to_end(*s)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
}

TEST_F(OriginServerTest, ChunkedCloseDelimitedAndSlowRoutesOnTheWire) {
  origin.add_chunked("/chunked", {"hello", "", " world"}, {{"X-Kind", "chunked"}});
  origin.add_close_delimited("/close", "until the end");
  origin.add_slow("/slow", {"ab", "cd", "ef"}, std::chrono::milliseconds(30));
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/chunked",
       "HTTP/1.1 200 OK\r\nX-Kind: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"/close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end"},
      {"/slow", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = connect();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until_done(io, s->write_all("GET " + c.path + " HTTP/1.1\r\nConnection: close\r\n\r\n")));
    EXPECT_EQ(run_until_done(io, read_to_end(*s)), c.expected);
    if (c.path == "/slow") {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    }
  }
}

TEST_F(OriginServerTest, CurlReadsChunkedAndCloseDelimitedBodies) {
  origin.add_chunked("/chunked", {"one ", "two ", "three"});
  origin.add_close_delimited("/close", "close-delimited body");
  const auto chunked = run_process({"curl", "-sS", "--noproxy", "*", "--max-time", "10", url("/chunked")});
  EXPECT_EQ(chunked.exit_code, 0);
  EXPECT_EQ(chunked.out, "one two three");
  const auto close = run_process({"curl", "-sS", "--noproxy", "*", "--max-time", "10", url("/close")});
  EXPECT_EQ(close.exit_code, 0);
  EXPECT_EQ(close.out, "close-delimited body");
  EXPECT_EQ(origin.connection_count(), 2u);
}

TEST(TlsTestServerTest, CurlVerifiesTheServerWithTheTestCa) {
  TlsTestServer server({.alpn = {"http/1.1"}});
  server.add_fixed("/tls", {200, "OK", {}, "over tls"});
  const auto ca_file = std::filesystem::temp_directory_path() / ("vantrel-test-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca_file) << server.ca_pem();
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/tls";
  const auto result = run_process({"curl", "-sS", "--noproxy", "*", "--max-time", "10", "--cacert", ca_file.string(), "--resolve",
                                   "localhost:" + std::to_string(server.port()) + ":127.0.0.1", "-w",
                                   " %{http_version}", url});
  std::filesystem::remove(ca_file);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "over tls 1.1");
  ASSERT_EQ(server.handshakes().size(), 1u);
  EXPECT_EQ(server.handshakes()[0].alpn, "http/1.1");
  EXPECT_EQ(server.handshakes()[0].sni, "localhost");
}

}  // namespace
}  // namespace vantrel::test
