// The upstream response head reader over in-memory streams.
#include "protocols/engines/http1/response_head_reader.hpp"

#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/scripted_peer.hpp"

namespace vantrel::protocols::http1 {
namespace {

using namespace testing_support;
using test::run_until_done;
using utils::ProxyError;

class ResponseHeadReaderTest : public ::testing::Test {
 protected:
  utils::Result<UpstreamResponseHead> read(utils::EngineStream& stream, std::string_view method = "GET") {
    return run_until_done(io, read_upstream_response_head(std::chrono::steady_clock::now(), stream, buffer, method));
  }
  utils::Result<UpstreamResponseHead> read(std::vector<std::string> pieces, std::string_view method = "GET") {
    peers.emplace_back(io);
    peers.back().send(io, std::move(pieces));
    return read(*peers.back().reader, method);
  }

  asio::io_context io;
  ReadBuffer buffer;
  std::deque<DuplexPeer> peers;
};

TEST_F(ResponseHeadReaderTest, HeadsAndTheirFraming) {
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> pieces;
    std::uint16_t status;
    std::string reason;
    std::uint8_t minor;
    BodyFraming framing;
    bool interim;
    std::string leftover;
  };
  const Case cases[] = {
      {"body bytes stay behind", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"}, 200, "OK", 1,
       BodyFraming::fixed(5), false, "hel"},
      {"head split over reads", "GET", drip("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"), 404, "Not Found", 0,
       BodyFraming::fixed(0), false, ""},
      {"empty reason", "GET", {"HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"}, 200, "", 1,
       BodyFraming::chunked(), false, "0\r\n"},
      {"no framing runs to the close", "GET", {"HTTP/1.1 200 OK\r\n\r\nall"}, 200, "OK", 1, BodyFraming::until_close(),
       false, "all"},
      {"answer to HEAD", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nNEXT"}, 200, "OK", 1,
       BodyFraming::none(), false, "NEXT"},
      {"a lower-case head is not HEAD", "head", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}, 200, "OK", 1,
       BodyFraming::fixed(10), false, ""},
      {"204 with a length", "GET", {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"}, 204, "No Content", 1,
       BodyFraming::none(), false, ""},
      {"304 chunked", "GET", {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"}, 304, "Not Modified",
       1, BodyFraming::none(), false, ""},
      {"100 then the final head", "POST", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"}, 100, "Continue", 1,
       BodyFraming::none(), true, "HTTP/1.1 200 OK\r\n"},
      {"101 is final", "GET", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81"}, 101,
       "Switching Protocols", 1, BodyFraming::none(), false, "\x81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.clear();
    auto got = read(c.pieces, c.method);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->response.status_code, c.status);
    EXPECT_EQ(got->response.reason_phrase, c.reason);
    EXPECT_EQ(got->response.minor_version, c.minor);
    EXPECT_EQ(got->response.framing, c.framing);
    EXPECT_FALSE(got->response.body);
    EXPECT_EQ(got->interim, c.interim);
    EXPECT_EQ(buffer.view(), c.leftover);
  }
}

TEST_F(ResponseHeadReaderTest, InterimHeadsThenTheFinalOne) {
  DuplexPeer peer(io);
  peer.send(io, {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: 2\r\n\r\nok"});
  std::vector<std::uint16_t> statuses;
  for (;;) {
    auto got = read(*peer.reader);
    ASSERT_TRUE(got) << got.error();
    statuses.push_back(got->response.status_code);
    if (!got->interim) {
      EXPECT_EQ(got->response.set_cookies, (std::vector<std::string>{"a=1", "b=2"}));
      EXPECT_EQ(got->response.framing, BodyFraming::fixed(2));
      break;
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::uint16_t>{100, 103, 200}));
  EXPECT_EQ(buffer.view(), "ok");
}

TEST_F(ResponseHeadReaderTest, HeadSizeLimit) {
  // A head of exactly the limit, terminator included, is accepted; one byte more is refused.
  // The limit is the header list announced to h2 destinations, not the request head's.
  EXPECT_EQ(kMaxResponseHeadSize, 64u * 1024);
  const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string end = "\r\nContent-Length: 0\r\n\r\n";
  const std::string pad(kMaxResponseHeadSize - start.size() - end.size(), 'p');
  auto fits = read({start + pad + end});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->response.headers.find("X-Pad")->size(), pad.size());

  buffer.clear();
  auto over = read({start + pad + "p" + end});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ProxyError::invalid_http_response("Headers exceed maximum size"));
}

TEST_F(ResponseHeadReaderTest, LongLinesAndManyFieldsWithinTheLimit) {
  // One line of 8,150 bytes beside others, and more fields than the tokenizer's
  // stack slots: neither has a limit of its own.
  struct Case {
    std::string name;
    std::string fields;
    std::size_t count;
  };
  std::string many;
  for (int i = 0; i < 300; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"one long line", "Server: t\r\nX-Long: " + std::string(8150 - 10, 'l') + "\r\nX-After: 1\r\n", 3},
      {"300 fields", many, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.clear();
    auto got = read({"HTTP/1.1 200 OK\r\n" + c.fields + "Content-Length: 2\r\n\r\nok"});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->response.headers.size(), c.count + 1);
    EXPECT_EQ(buffer.view(), "ok");
  }
}

TEST_F(ResponseHeadReaderTest, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::optional<ProxyError> end;  // how the stream ends after the pieces; none: in order
    ProxyError error;
  };
  const Case cases[] = {
      {"closed mid-head", {"HTTP/1.1 200 OK\r\nContent-"}, std::nullopt,
       ProxyError::invalid_http_response("Connection closed before headers complete")},
      {"TLS peer gone without close_notify", {"HTTP/1.1 200 OK\r\n"},
       ProxyError::io("peer closed connection without sending TLS close_notify"),
       ProxyError::invalid_http_response("Upstream closed before response headers complete")},
      {"other read errors pass through", {"HTTP/1.1 2"}, ProxyError::io("connection reset"),
       ProxyError::io("connection reset")},
      {"unparsable length", {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"}, std::nullopt,
       ProxyError::invalid_http_response("Invalid Content-Length: 1x")},
      {"differing lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 12\r\n\r\n"}, std::nullopt,
       ProxyError::invalid_http_response("Conflicting Content-Length values")},
      {"not a status line", {"HTTP/1.1 OK\r\n\r\n"}, std::nullopt,
       ProxyError::invalid_http_response("Parse error: invalid response status")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.clear();
    ScriptedStream stream(io, c.pieces, c.end);
    auto got = read(stream);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace vantrel::protocols::http1
