// The request head reader and the line reader over in-memory and TCP streams.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "protocols/engines/http1/parser.hpp"
#include "support/async_test.hpp"
#include "support/scripted_peer.hpp"

namespace vantrel::protocols::http1 {
namespace {

using namespace testing_support;
using test::run_until_done;
using utils::ProxyError;

std::string head_with_fields(std::size_t fields) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < fields; ++i) head += "X-F" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

// A head of exactly `size` bytes, its blank line included, padded in one field.
std::string head_of_size(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

class RequestHeadReaderTest : public ::testing::Test {
 protected:
  utils::Result<Http1RequestHead> read(std::vector<std::string> pieces, bool close = true,
                                       std::size_t max_buffer = 64 * 1024) {
    DuplexPeer peer(io, max_buffer);
    peer.send(io, std::move(pieces), close);
    return run_until_done(io, read_http1_request_head(*peer.reader));
  }

  asio::io_context io;
};

TEST_F(RequestHeadReaderTest, ReadsTheHeadAndKeepsWhatFollowsAsLeftover) {
  auto got = read({"GET http://a.test/x?y=1 HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\nhelloGET /next"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->request.method, "GET");
  EXPECT_EQ(got->request.target, "http://a.test/x?y=1");
  EXPECT_EQ(got->request.minor_version, 1);
  EXPECT_EQ(got->request.headers, (HeaderMap{{"Host", "a.test"}, {"Content-Length", "5"}}));
  EXPECT_FALSE(got->request.body);
  EXPECT_EQ(text(got->leftover), "helloGET /next");
}

TEST_F(RequestHeadReaderTest, HeadsAndTheirFailures) {
  struct Case {
    std::string name;
    std::string wire;
    std::optional<HeaderMap> headers;  // expected on success
    std::string error;                 // expected text otherwise
  };
  const Case cases[] = {
      {"cookies join with a semicolon", "GET / HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2\r\nAccept: x\r\nAccept: y\r\n\r\n",
       HeaderMap{{"Cookie", "a=1; b=2"}, {"Accept", "x, y"}}, ""},
      {"equal Content-Lengths fold", "POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length:  10\r\n\r\n",
       HeaderMap{{"Content-Length", "10"}}, ""},
      {"invalid UTF-8 becomes U+FFFD", "GET / HTTP/1.1\r\nX-A: a\xFF" "b\r\n\r\n", HeaderMap{{"X-A", "a\xEF\xBF\xBD" "b"}},
       ""},
      {"64 fields", head_with_fields(64), std::nullopt, ""},
      {"65 fields", head_with_fields(65), std::nullopt, "Parse error: too many headers"},
      {"differing Content-Lengths", "POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 20\r\n\r\n",
       std::nullopt, "Conflicting Content-Length values"},
      {"differing Content-Lengths, two spellings",
       "POST / HTTP/1.1\r\nContent-Length: 10\r\ncontent-length: 20\r\n\r\n", std::nullopt,
       "Conflicting Content-Length values"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", std::nullopt, "Parse error: invalid HTTP version"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", std::nullopt, "Parse error: invalid header name"},
      {"empty lines gave the terminator", "\r\n\r\nGET / HTTP/1.1\r\nHost: a", std::nullopt,
       "Incomplete request headers"},
      {"LF-only head never ends", "GET / HTTP/1.1\nHost: a\n\n", std::nullopt,
       "Connection closed before headers complete"},
      {"closed mid-head", "GET / HTTP/1.1\r\nHo", std::nullopt, "Connection closed before headers complete"},
      {"closed without a byte", "", std::nullopt, "Connection closed before headers complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read({c.wire});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      if (c.headers) {
        EXPECT_EQ(got->request.headers, *c.headers);
      }
      EXPECT_TRUE(got->leftover.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ProxyError::invalid_http_request(c.error));
    }
  }
}

TEST_F(RequestHeadReaderTest, HttpTenGivesMinorVersionZero) {
  auto got = read({"GET / HTTP/1.0\r\n\r\n"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->request.minor_version, 0);
}

TEST_F(RequestHeadReaderTest, HeadSizeLimitIsInclusiveAndNeedsNoMoreBytes) {
  // No read takes more than the head buffer's free space: the body stays in the stream.
  auto at_limit = read({head_of_size(8192) + "body"});
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_TRUE(at_limit->leftover.empty());

  // The peer keeps the connection open: the reader fails once 8192 bytes are in.
  auto over = read({head_of_size(8193)}, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ProxyError::invalid_http_request("Headers exceed maximum size"));

  auto unterminated = read({std::string(8192, 'G')}, false);
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error(), ProxyError::invalid_http_request("Headers exceed maximum size"));
}

TEST_F(RequestHeadReaderTest, SplitWritesAndASlowDrip) {
  const std::string wire = "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto split = read({"POST /up HTTP/1.1\r\nHo", "st: a\r\nTransfer-Encoding: chunked\r\n\r", "\n5\r\n"});
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(text(split->leftover), "5\r\n");
  EXPECT_TRUE(is_chunked(split->request));

  auto dripped = read(drip(wire), false, 1);
  ASSERT_TRUE(dripped) << dripped.error();
  EXPECT_EQ(dripped->request.target, "/up");
  EXPECT_TRUE(dripped->leftover.empty());
}

TEST_F(RequestHeadReaderTest, BufferedBytesComeFirstAndACompleteHeadNeedsNoRead) {
  ScriptedStream empty(io, {}, ProxyError::io("must not be read"));
  auto pipelined = run_until_done(io, read_http1_request_head(empty, bytes("GET /2 HTTP/1.1\r\n\r\nGET /3")));
  ASSERT_TRUE(pipelined) << pipelined.error();
  EXPECT_EQ(pipelined->request.target, "/2");
  EXPECT_EQ(text(pipelined->leftover), "GET /3");
  EXPECT_EQ(empty.reads(), 0u);

  ScriptedStream rest(io, {" HTTP/1.1\r\n\r\n"}, std::nullopt);
  auto joined = run_until_done(io, read_http1_request_head(rest, bytes("GET /3")));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->request.target, "/3");
}

TEST_F(RequestHeadReaderTest, ReadErrorsPassThrough) {
  const auto reset = ProxyError::io("Connection reset by peer (os error 104)");
  ScriptedStream s(io, {"GET / HTTP/1.1\r\n"}, reset);
  auto got = run_until_done(io, read_http1_request_head(s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), reset);
}

TEST_F(RequestHeadReaderTest, OverLoopbackTcp) {
  auto [client, server] = test::tcp_pair(io);
  auto stream = utils::make_tcp_stream(std::move(server));
  const std::string wire = "PUT /t HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc";
  asio::write(client, asio::buffer(wire));
  auto got = run_until_done(io, read_http1_request_head(*stream));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->request.method, "PUT");
  EXPECT_EQ(content_length(got->request), 3u);
  EXPECT_EQ(text(got->leftover), "abc");

  client.close();
  auto closed = run_until_done(io, read_http1_request_head(*stream));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ProxyError::invalid_http_request("Connection closed before headers complete"));
}

// ---- read_line -----------------------------------------------------------------

class ReadLineTest : public ::testing::Test {
 protected:
  struct Outcome {
    utils::Result<std::string> line;
    std::string leftover;
    std::size_t reads;
  };
  Outcome read(std::string leftover, std::vector<std::string> stream) {
    ScriptedStream s(io, std::move(stream), std::nullopt);
    Body held = bytes(leftover);
    auto line = run_until_done(io, read_line(s, held));
    return {std::move(line), text(held), s.reads()};
  }

  asio::io_context io;
};

TEST_F(ReadLineTest, LinesFromLeftoverAndStream) {
  struct Case {
    std::string name;
    std::string leftover;
    std::vector<std::string> stream;
    std::string line;
    std::string rest;
    std::size_t reads;
  };
  const Case cases[] = {
      {"whole line in the leftover", "abc\r\nrest", {}, "abc", "rest", 0},
      {"leftover then one byte per read", "ab", {"c\r\nNEXT"}, "abc", "", 3},
      {"CR in leftover, LF from stream", "ab\r", {"\n"}, "ab", "", 1},
      {"lone CR in leftover", "\r", {"\n"}, "", "", 1},
      {"bare LF stays in the line", "", {"a\nb\r\n"}, "a\nb", "", 5},
      {"empty line", "", {"\r\n"}, "", "", 2},
      {"line of 8191 bytes", "", {std::string(8191, 'x') + "\r\n"}, std::string(8191, 'x'), "", 8193},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read(c.leftover, c.stream);
    ASSERT_TRUE(got.line) << got.line.error();
    EXPECT_EQ(*got.line, c.line);
    EXPECT_EQ(got.leftover, c.rest);
    EXPECT_EQ(got.reads, c.reads);
  }
}

TEST_F(ReadLineTest, Failures) {
  struct Case {
    std::string name;
    std::string leftover;
    std::vector<std::string> stream;
    std::string error;
  };
  const Case cases[] = {
      {"line of 8192 bytes", "", {std::string(8192, 'x') + "\r\n"}, "Line too long"},
      {"stream ends inside the line", "", {"12"}, "Connection closed while reading line"},
      {"not UTF-8", "a\xFF" "b\r\n", {}, "Invalid UTF-8 in line: invalid utf-8 sequence of 1 bytes from index 1"},
      {"truncated UTF-8", "", {"ab\xC3\r\n"}, "Invalid UTF-8 in line: incomplete utf-8 byte sequence from index 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read(c.leftover, c.stream);
    ASSERT_FALSE(got.line);
    EXPECT_EQ(got.line.error(), ProxyError::invalid_http_request(c.error));
  }
}

TEST_F(ReadLineTest, ReadsNothingPastTheLine) {
  DuplexPeer peer(io);
  peer.send(io, {"7\r\nchunk\r\n"});
  Body leftover;
  auto line = run_until_done(io, read_line(*peer.reader, leftover));
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "7");
  std::uint8_t rest[7];
  ASSERT_TRUE(run_until_done(io, peer.reader->read_exact(rest)));
  EXPECT_EQ(std::string(rest, rest + 7), "chunk\r\n");
}

}  // namespace
}  // namespace vantrel::protocols::http1
