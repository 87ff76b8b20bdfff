// Plain HTTP through `vantrel --headless`: curl and raw sockets as clients, a
// loopback origin as the destination. Requests for "localhost" go through the
// request pipeline; 127.0.0.1 is on the stored bypass list.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/async_test.hpp"
#include "support/loopback_server.hpp"
#include "support/origin_server.hpp"

namespace {

using namespace vantrel::e2e;
using vantrel::test::FixedResponse;
using vantrel::test::OriginServer;

class Http1ProxyTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    store_settings(true);
    origin_.add_fixed("/small", FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
    origin_.add_fixed("/empty", FixedResponse{204, "No Content", {}, ""});
    origin_.add_fixed("/cached", FixedResponse{304, "Not Modified", {{"Content-Length", "1234"}}, ""});
    origin_.add_chunked("/chunked", {"abc", std::string(20000, 'x'), "end"});
    origin_.add_close_delimited("/until-close", std::string(50000, 'c'));
    origin_.add_echo("/echo");
    // One field line of 8,150 bytes, and a head of 40 fields of 1,000 bytes.
    origin_.add_fixed("/long-line", FixedResponse{200, "OK", {{"X-Long", std::string(8150 - 8, 'l')}}, "long"});
    FixedResponse many{200, "OK", {}, "many"};
    for (int i = 0; i < 40; ++i) many.headers.emplace_back("X-Field-" + std::to_string(i), std::string(980, 'm'));
    origin_.add_fixed("/big-head", many);
    program_.emplace(root_, home_, config_dir_, "vantrel");
    ASSERT_TRUE(program_->logged(started_line(port_))) << program_->output();
  }
  void TearDown() override {
    if (!program_) return;
    expect_clean_stop(*program_, port_);
    if (HasFailure()) ADD_FAILURE() << program_->report();
  }

  std::string url(const std::string& path) const { return "http://localhost:" + std::to_string(origin_.port()) + path; }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }

  vantrel::test::ProcessResult curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "-x", proxy(), "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vantrel::test::run_process(argv);
  }

  OriginServer origin_;
  std::optional<Program> program_;
};

TEST_F(Http1ProxyTest, CurlFetchesThroughTheProxyOnOneKeptConnection) {
  const auto got = curl({"-w", "|%{http_code}|%{num_connects}\\n", url("/small"), url("/chunked"), url("/small")});
  ASSERT_EQ(got.exit_code, 0) << got.out;
  const std::string chunked_body = "abc" + std::string(20000, 'x') + "end";
  EXPECT_EQ(got.out, "hello|200|1\n" + chunked_body + "|200|0\nhello|200|0\n");
  // The origin got origin-form targets without the proxy's own fields.
  const auto heads = origin_.request_heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[0].starts_with("GET /small HTTP/1.1\r\n")) << heads[0];
  EXPECT_EQ(heads[0].find("Proxy-Connection"), std::string::npos) << heads[0];
}

// The settings document edited behind the program's back (here by a store of
// this test process, as an editor would): the next connection uses the new
// DNS mapping, with no command and no restart.
TEST_F(Http1ProxyTest, AHandEditOfTheDnsMappingsAppliesToLaterConnections) {
  vantrel::core::ConfigStore store(document_path(), {});
  auto document = store.load_document();
  document.dns_configs.global_hosts["mapped-by-hand.test"] = vantrel::rules::DnsHostEntry{"127.0.0.1", true};
  ASSERT_TRUE(store.save_document(document));
  const std::string mapped = "http://mapped-by-hand.test:" + std::to_string(origin_.port()) + "/small";
  // The watch on the folder reports the edit a moment after the write.
  EXPECT_TRUE(eventually([&] {
    const auto got = curl({mapped});
    return got.exit_code == 0 && got.out == "hello";
  }));
}

TEST_F(Http1ProxyTest, BodiesGoUpByTheirFraming) {
  const std::string payload(300000, 'p');
  const fs::path payload_file = root_ / "payload";
  std::ofstream(payload_file, std::ios::binary) << payload;
  const auto fixed = curl({"--data-binary", "@" + payload_file.string(), "-H", "Expect:", url("/echo")});
  ASSERT_EQ(fixed.exit_code, 0);
  EXPECT_NE(fixed.out.find("Content-Length: 300000\r\n"), std::string::npos) << fixed.out.substr(0, 400);
  EXPECT_TRUE(fixed.out.ends_with(payload));

  const auto chunked = curl({"--data-binary", "streamed body", "-H", "Transfer-Encoding: chunked", url("/echo")});
  ASSERT_EQ(chunked.exit_code, 0);
  EXPECT_NE(chunked.out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked.out;
  EXPECT_NE(chunked.out.find("streamed body"), std::string::npos) << chunked.out;
}

// curl holds a large body back until it hears "100 Continue"; here it would
// wait ten seconds for it. The proxy answers itself, before it reads the body.
TEST_F(Http1ProxyTest, AnExpectedContinueIsAnsweredBeforeTheBodyIsRead) {
  const std::string payload(300000, 'e');
  const fs::path payload_file = root_ / "payload";
  std::ofstream(payload_file, std::ios::binary) << payload;
  const auto started = std::chrono::steady_clock::now();
  const auto got = curl({"--expect100-timeout", "10", "--data-binary", "@" + payload_file.string(), url("/echo")});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(got.exit_code, 0);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(got.out.ends_with(payload));
  EXPECT_EQ(got.out.find("Expect:"), std::string::npos) << "the destination is not asked again";
}

TEST_F(Http1ProxyTest, BodilessAndCloseDelimitedResponsesNeverHang) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"-I", url("/small")}, "200"},
      {{url("/empty")}, "204"},
      {{url("/cached")}, "304"},
      {{url("/until-close")}, "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args{"-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = curl(args);
    EXPECT_EQ(got.exit_code, 0) << got.out;
    EXPECT_EQ(got.out, c.expected);
  }
  const auto whole = curl({url("/until-close")});
  EXPECT_EQ(whole.out, std::string(50000, 'c'));
}

// A destination's head may be as large as the header list the proxy
// announces to h2 destinations (64 KiB), with lines of any length within it.
TEST_F(Http1ProxyTest, ResponseHeadsLargerThan8KiBAreRelayed) {
  for (const std::string path : {"/long-line", "/big-head"}) {
    SCOPED_TRACE(path);
    const auto got = curl({"-D", "-", url(path)});
    ASSERT_EQ(got.exit_code, 0) << got.out;
    EXPECT_TRUE(got.out.starts_with("HTTP/1.1 200 OK\r\n")) << got.out.substr(0, 200);
    EXPECT_TRUE(got.out.ends_with(path == "/long-line" ? "long" : "many"));
  }
  const auto long_line = curl({"-D", "-", "-o", "/dev/null", url("/long-line")});
  EXPECT_NE(long_line.out.find("X-Long: " + std::string(8142, 'l') + "\r\n"), std::string::npos);
  const auto many = curl({"-D", "-", "-o", "/dev/null", url("/big-head")});
  EXPECT_NE(many.out.find("X-Field-39: " + std::string(980, 'm') + "\r\n"), std::string::npos);
}

TEST_F(Http1ProxyTest, PipelinedRequestsAreAnsweredInOrder) {
  const Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  const std::string host = "localhost:" + std::to_string(origin_.port());
  send_all(client, "GET " + url("/small") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n" + "GET " + url("/empty") +
                       " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  const std::string both = receive(client, 100000);
  const auto first = both.find("HTTP/1.1 200 OK\r\n");
  const auto second = both.find("HTTP/1.1 204 No Content\r\n");
  ASSERT_NE(first, std::string::npos) << both;
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_LT(first, second);
  EXPECT_NE(both.find("\r\n\r\nhello"), std::string::npos) << both;
}

TEST_F(Http1ProxyTest, BypassedRequestsKeepTheirConnectionUsable) {
  const Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
  const std::string target = "http://" + host;
  send_all(client, "POST " + target + "/echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 4\r\n\r\nbody");
  const std::string first = receive_response(client);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  EXPECT_TRUE(first.ends_with("body")) << first;
  send_all(client, "GET " + target + "/small HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  const std::string second = receive(client, 100000);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200")) << second;
  EXPECT_TRUE(second.ends_with("hello")) << second;
}

TEST_F(Http1ProxyTest, RequestsFramedTwoWaysAreRefusedWith400) {
  const std::string host = "localhost:" + std::to_string(origin_.port());
  const std::string heads[] = {
      "POST " + url("/echo") + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody",
      "POST " + url("/echo") + " HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: gzip\r\n\r\nbody",
      "POST " + url("/echo") + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: +4\r\n\r\nbody",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    send_all(client, head);
    const std::string answer = receive(client, 10000);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
  EXPECT_TRUE(origin_.request_heads().empty());
}

// Chunked coding wins over a Content-Length beside it, and the length does not
// travel on: the destination reads the body one way only.
TEST_F(Http1ProxyTest, AChunkedBodyLeavesItsContentLengthBehind) {
  const Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  const std::string host = "localhost:" + std::to_string(origin_.port());
  send_all(client, "POST " + url("/echo") + " HTTP/1.1\r\nHost: " + host +
                       "\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n");
  const std::string answer = receive_response(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  const auto heads = origin_.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].find("Content-Length"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("Transfer-Encoding: chunked"), std::string::npos) << heads[0];
}

TEST_F(Http1ProxyTest, AnUnreachableDestinationClosesWithoutAnswer) {
  const Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  // Port 1 on localhost refuses the connection.
  send_all(client, "GET http://localhost:1/ HTTP/1.1\r\nHost: localhost:1\r\n\r\n");
  EXPECT_EQ(receive(client, 1000), "");
}

TEST_F(Http1ProxyTest, ARootCertificateRequestGetsItsPage) {
  const Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  send_all(client, "GET /ssl HTTP/1.1\r\n\r\n");
  const std::string answer = receive(client, 10000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + read_file(data_dir() / "certs" / "root_ca.crt"))) << answer;
}

// A WebSocket destination: answers the upgrade with 101; once the client's
// end has arrived it sends its own close frame and closes.
boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket s) {
  namespace asio = boost::asio;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    got.append(buf, n);
  }
  const std::string_view head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  const std::string_view close_frame("\x88\x02\x03\xe8", 4);
  co_await asio::async_write(s, asio::buffer(close_frame), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.close(ignored);
}

// The client sends its close frame and closes its socket at once, before the
// destination's answering frame arrives: both sides closed, and the session
// is the 101 it was, not a failure.
TEST_F(Http1ProxyTest, AWebSocketWhoseClientClosesFirstIsRecordedAsItsSwitch) {
  vantrel::test::LoopbackServer websocket_origin(serve_websocket);
  const std::string host = "localhost:" + std::to_string(websocket_origin.port());
  {
    const Socket client = connect_to(port_);
    ASSERT_TRUE(client);
    send_all(client, "GET http://" + host + "/ws HTTP/1.1\r\nHost: " + host +
                         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const std::string switched = receive_response(client);
    ASSERT_TRUE(switched.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << switched;
    // A masked close frame, status 1000.
    send_all(client, std::string_view("\x88\x82\x01\x02\x03\x04\x02\xea", 8));
  }
  std::string row;
  EXPECT_TRUE(eventually([&] {
    row = query("SELECT status_code, error, coalesce(error_msg, '') FROM sessions WHERE url LIKE '%/ws' AND "
                "completed_at IS NOT NULL");
    return !row.empty();
  })) << query("SELECT url, status_code, error_msg FROM sessions");
  EXPECT_EQ(row, "101|0|");
}

}  // namespace
