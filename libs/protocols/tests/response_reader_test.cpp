// The response reader over in-memory, TLS and TCP streams.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "protocols/engines/http1/parser.hpp"
#include "support/async_test.hpp"
#include "support/test_ca.hpp"
#include "utils/io_error.hpp"
#include "utils/tls_context.hpp"
#include "support/scripted_peer.hpp"

namespace vantrel::protocols::http1 {
namespace {

using namespace testing_support;
using test::run_until_done;
using utils::ProxyError;

class ResponseReaderTest : public ::testing::Test {
 protected:
  utils::Result<Http1ResponseRead> read(std::vector<std::string> pieces, ResponseReadOptions options = {},
                                        bool close = true, std::size_t max_buffer = 64 * 1024) {
    DuplexPeer peer(io, max_buffer);
    peer.send(io, std::move(pieces), close);
    buffer.clear();
    return run_until_done(io, read_http1_response(*peer.reader, buffer, std::chrono::steady_clock::now(), options));
  }

  asio::io_context io;
  ReadBuffer buffer;  // what the last read left
};

TEST_F(ResponseReaderTest, FramingAndLeftover) {
  struct Case {
    std::string name;
    std::string wire;
    bool head_request;
    std::uint16_t status;
    std::optional<std::string> body;
    std::string leftover;
    bool interim;
  };
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, 200, "hello", "EXTRA", false},
      {"content length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", "", false},
      {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\nNEXT", false, 204,
       std::nullopt, "NEXT", false},
      {"304 ignores its length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, 304, std::nullopt,
       "", false},
      {"101 hands back the new protocol's bytes", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi",
       false, 101, std::nullopt, "\x81\x02hi", false},
      {"100 is interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", false, 100, std::nullopt,
       "HTTP/1.1 200 OK\r\n", true},
      {"103 is interim", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", false, 103, std::nullopt, "", true},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 200, std::nullopt, "", false},
      {"HEAD with chunked", "HTTP/1.1 200 OK\r\n" + te + "\r\nNEXT", true, 200, std::nullopt, "NEXT", false},
      {"neither length nor chunks reads to the close", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nto the end",
       false, 200, "to the end", "", false},
      {"HTTP/1.0 to the close", "HTTP/1.0 200 OK\r\n\r\nold", false, 200, "old", "", false},
      {"another last coding reads to the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n"
       "Content-Length: 2\r\n\r\n0\r\n\r\nrest", false, 200, "0\r\n\r\nrest", "", false},
      {"LF-only head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nokNEXT", false, 200, "ok", "NEXT", false},
      {"chunked wins over length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + te + "\r\n5\r\nhello\r\n0\r\n\r\n",
       false, 200, "hello", "", false},
      {"chunk sizes and extensions",
       "HTTP/1.1 200 OK\r\n" + te + "\r\n1A\r\n" + std::string(26, 'a') + "\r\n001a\r\n" + std::string(26, 'b') +
           "\r\n1a;ext=1\r\n" + std::string(26, 'd') + "\r\n2;x=\"y\" ;\tz\r\nee\r\n0\r\n\r\n",
       false, 200, std::string(26, 'a') + std::string(26, 'b') + std::string(26, 'd') + "ee", "", false},
      {"trailers are consumed", "HTTP/1.1 200 OK\r\n" + te + "\r\n3\r\nabc\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\nNEXT", false,
       200, "abc", "NEXT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseReadOptions options;
    options.head_request = c.head_request;
    auto got = read({c.wire}, std::move(options));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->response.status_code, c.status);
    if (c.body) {
      ASSERT_TRUE(got->response.body);
      EXPECT_EQ(text(*got->response.body), *c.body);
    } else {
      EXPECT_FALSE(got->response.body);
      EXPECT_EQ(got->total_ms, got->head_ms);
    }
    EXPECT_EQ(buffer.view(), c.leftover);
    EXPECT_EQ(got->interim, c.interim);
  }
}

TEST_F(ResponseReaderTest, Failures) {
  struct Case {
    std::string name;
    std::string wire;
    ProxyError error;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"closed before a byte", "", ProxyError::invalid_http_response("Connection closed before headers complete")},
      {"unparsable length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nrest",
       ProxyError::invalid_http_response("Invalid Content-Length: abc")},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\nConnection: close\r\n\r\nrest",
       ProxyError::invalid_http_response("Invalid Content-Length: -1")},
      {"bad status", "HTTP/1.1 2000 OK\r\n\r\n", ProxyError::invalid_http_response("Parse error: invalid response status")},
      {"empty lines gave the terminator", "\r\n\r\nHTTP/1.1 200 OK\r\n",
       ProxyError::invalid_http_response("Incomplete response headers")},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       ProxyError::invalid_http_response("Conflicting Content-Length values")},
      {"differing lengths, two spellings", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nCONTENT-LENGTH: 4\r\n\r\nabcd",
       ProxyError::invalid_http_response("Conflicting Content-Length values")},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n",
       ProxyError::body_too_large(10485761, 10485760)},
      {"short fixed body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       ProxyError::invalid_http_response("Failed to read body: early eof").with_cause(utils::ErrorCause::end_of_stream)},
      {"extension with no size", chunked + ";ext\r\n",
       ProxyError::invalid_http_response("Invalid chunk size '': cannot parse integer from empty string")},
      {"size not hex", chunked + "zz\r\n", ProxyError::invalid_http_response("Invalid chunk size 'zz': invalid digit found in string")},
      {"negative size", chunked + "-1\r\n", ProxyError::invalid_http_response("Invalid chunk size '-1': invalid digit found in string")},
      {"plus sign", chunked + "+1a\r\n", ProxyError::invalid_http_response("Invalid chunk size '+1a': invalid digit found in string")},
      {"blanks around the size", chunked + " 1a \r\n",
       ProxyError::invalid_http_response("Invalid chunk size ' 1a ': invalid digit found in string")},
      {"blank before an extension", chunked + "2 ;x\r\n",
       ProxyError::invalid_http_response("Invalid chunk size '2 ': invalid digit found in string")},
      {"bare LF ends a size line", chunked + "2\nab\r\n",
       ProxyError::invalid_http_response("Invalid line ending in chunked body")},
      {"size too large", chunked + "10000000000000000\r\n",
       ProxyError::invalid_http_response("Invalid chunk size '10000000000000000': number too large to fit in target type")},
      {"data not followed by an empty line", chunked + "3\r\nabcX\r\n",
       ProxyError::invalid_http_response("Expected empty line after chunk data")},
      {"closed inside data", chunked + "5\r\nab", ProxyError::invalid_http_response("Failed to read data: early eof")},
      {"closed inside a size line", chunked + "5", ProxyError::invalid_http_response("Connection closed while reading line")},
      {"closed inside the trailers", chunked + "0\r\nX-T: 1\r\n",
       ProxyError::invalid_http_response("Connection closed while reading line")},
      {"size line too long", chunked + std::string(8193, '0'), ProxyError::invalid_http_response("Line too long")},
      {"size line not UTF-8", chunked + "1\xFF\r\n",
       ProxyError::invalid_http_response("Invalid chunk size '1\xEF\xBF\xBD': invalid digit found in string")},
      {"chunk sizes over the limit", chunked + "A00000\r\n" + std::string(10, 'x'),  // checked before the data
       ProxyError::invalid_http_response("Failed to read data: early eof")},
      {"running total over the limit", chunked + "9FFFFF\r\n" + std::string(0x9FFFFF, 'x') + "\r\n2\r\n",
       ProxyError::body_too_large(10485761, 10485760)},
      {"trailers without end", chunked + "0\r\n" + [] {
         std::string t;
         while (t.size() <= 8192) t += "X-Trailer: " + std::string(100, 't') + "\r\n";
         return t;
       }(),
       ProxyError::invalid_http_response("Trailers exceed maximum size")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read({c.wire});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(ResponseReaderTest, HeadersAndSetCookies) {
  auto got = read({"HTTP/1.1 200 Fine\r\nSet-Cookie: a=1\r\nX-V: caf\xE9\r\nSET-COOKIE: b=2\r\nVary: x\r\nVary: y\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->response.reason_phrase, "Fine");
  EXPECT_EQ(got->response.minor_version, 1);
  EXPECT_EQ(got->response.set_cookies, (std::vector<std::string>{"a=1", "b=2"}));
  // A decoded chunked body keeps its Transfer-Encoding and gains no length.
  EXPECT_EQ(got->response.headers,
            (HeaderMap{{"X-V", "caf\xEF\xBF\xBD"}, {"Vary", "x, y"}, {"Transfer-Encoding", "chunked"}}));
  EXPECT_EQ(text(*got->response.body), "ok");
  EXPECT_GE(got->total_ms, got->head_ms);
}

TEST_F(ResponseReaderTest, InterimResponseThenTheFinalOneFromTheLeftover) {
  DuplexPeer peer(io);
  peer.send(io, {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Le", "ngth: 2\r\n\r\nok"});
  const auto start = std::chrono::steady_clock::now();
  auto interim = run_until_done(io, read_http1_response(*peer.reader, buffer, start));
  ASSERT_TRUE(interim) << interim.error();
  EXPECT_TRUE(interim->interim);
  auto final_response = run_until_done(io, read_http1_response(*peer.reader, buffer, start));
  ASSERT_TRUE(final_response) << final_response.error();
  EXPECT_FALSE(final_response->interim);
  EXPECT_EQ(final_response->response.status_code, 200);
  EXPECT_EQ(text(*final_response->response.body), "ok");
}

TEST_F(ResponseReaderTest, HeadAndBodyLimitsAreInclusive) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\nX-Pad: ";
  const std::string head = start + std::string(kMaxResponseHeadSize - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxResponseHeadSize);
  auto got = read({head, std::string(10485760, 'b') + "NEXT"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->response.body->size(), 10485760u);
  EXPECT_TRUE(buffer.empty());  // a fixed-length body is read exactly

  auto open_head = read({std::string(kMaxResponseHeadSize, 'H')}, {}, false);
  ASSERT_FALSE(open_head);
  EXPECT_EQ(open_head.error(), ProxyError::invalid_http_response("Headers exceed maximum size"));

  // Until the close, the body is bounded too.
  auto endless = read({"HTTP/1.1 200 OK\r\n\r\n", std::string(10485760, 'u'), "u"});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind(), ProxyError::Kind::BodyTooLarge);
  EXPECT_GT(endless.error().number(), 10485760u);
  EXPECT_EQ(endless.error().limit(), 10485760u);
}

TEST_F(ResponseReaderTest, ChunkedBodyInASlowDrip) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n\r\nN";
  auto got = read(drip(wire), {}, false, 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(text(*got->response.body), "Wikipedia");
  // Bytes past the body that the reader's block read took stay in the buffer.
  EXPECT_LE(buffer.size(), 1u);
}

TEST_F(ResponseReaderTest, ReadErrorsBeforeTheHead) {
  struct Case {
    ProxyError error;
    ProxyError expected;
  };
  const auto reset = ProxyError::io("Connection reset by peer (os error 104)");
  const auto truncated = ProxyError::invalid_http_response("Upstream closed before response headers complete");
  const Case cases[] = {
      {ProxyError::io(std::string(utils::kMissingCloseNotify)), truncated},
      {ProxyError::io("unexpected eof"), truncated},
      {reset, reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    ScriptedStream s(io, {"HTTP/1.1 200 OK\r\n"}, c.error);
    buffer.clear();
    auto got = run_until_done(io, read_http1_response(s, buffer, std::chrono::steady_clock::now()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected);
  }

  ScriptedStream mid_body(io, {"HTTP/1.1 200 OK\r\n\r\npartial"}, reset);
  buffer.clear();
  auto until_close = run_until_done(io, read_http1_response(mid_body, buffer, std::chrono::steady_clock::now()));
  ASSERT_FALSE(until_close);
  EXPECT_EQ(until_close.error(),
            ProxyError::invalid_http_response("Failed to read body: Connection reset by peer (os error 104)"));
}

TEST_F(ResponseReaderTest, TlsUpstreamDroppedWithoutCloseNotify) {
  const test::TestCa ca;
  const auto leaf = ca.issue({"localhost"});
  auto sctx = utils::make_server_tls_context(leaf.chain_pem, leaf.key_pem, {});
  auto cctx = utils::make_client_tls_context(true, ca.cert_pem());
  ASSERT_TRUE(sctx && cctx);
  auto [s, c] = utils::make_duplex(io.get_executor());
  auto server = utils::TlsServerStream::create(std::move(s), *sctx);
  auto client = utils::TlsClientStream::create(std::move(c), *cctx, {"localhost", {}});
  ASSERT_TRUE(server && client);

  auto upstream = [](utils::TlsServerStream* tls) -> asio::awaitable<void> {
    if (auto hs = co_await tls->handshake(); !hs) co_return;
    co_await tls->write_all("HTTP/1.1 200 OK\r\nContent-");
    tls->close();  // the transport goes, no close_notify
  };
  asio::co_spawn(io, upstream(server->get()), asio::detached);
  auto proxy = [](utils::TlsClientStream* tls, ReadBuffer* held) -> asio::awaitable<utils::Result<Http1ResponseRead>> {
    auto hs = co_await tls->handshake();
    if (!hs) co_return utils::fail(std::move(hs).error());
    co_return co_await read_http1_response(*tls, *held, std::chrono::steady_clock::now());
  };
  auto got = run_until_done(io, proxy(client->get(), &buffer));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ProxyError::invalid_http_response("Upstream closed before response headers complete"));
}

TEST_F(ResponseReaderTest, OverLoopbackTcp) {
  auto [origin, proxy_side] = test::tcp_pair(io);
  auto stream = utils::make_tcp_stream(std::move(proxy_side));
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
  asio::write(origin, asio::buffer(wire));
  auto first = run_until_done(io, read_http1_response(*stream, buffer, std::chrono::steady_clock::now()));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(text(*first->response.body), "abc");
  auto second = run_until_done(io, read_http1_response(*stream, buffer, std::chrono::steady_clock::now()));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->response.status_code, 404);
  EXPECT_EQ(text(*second->response.body), "gone");
}

}  // namespace
}  // namespace vantrel::protocols::http1
