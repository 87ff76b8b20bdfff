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
  utils::Result<Http1Request> read(std::vector<std::string> pieces, bool close = true,
                                   std::size_t max_buffer = 64 * 1024) {
    DuplexPeer peer(io, max_buffer);
    peer.send(io, std::move(pieces), close);
    buffer.clear();
    return run_until_done(io, read_http1_request_head(*peer.reader, buffer));
  }

  asio::io_context io;
  ReadBuffer buffer;  // what the last read left
};

TEST_F(RequestHeadReaderTest, ReadsTheHeadAndKeepsWhatFollowsBuffered) {
  auto got = read({"GET http://a.test/x?y=1 HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\nhelloGET /next"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->method, "GET");
  EXPECT_EQ(got->target, "http://a.test/x?y=1");
  EXPECT_EQ(got->minor_version, 1);
  EXPECT_EQ(got->headers, (HeaderMap{{"Host", "a.test"}, {"Content-Length", "5"}}));
  EXPECT_EQ(got->framing, BodyFraming::fixed(5));
  EXPECT_FALSE(got->body);
  EXPECT_EQ(buffer.view(), "helloGET /next");
}

TEST_F(RequestHeadReaderTest, HeadsAndTheirFailures) {
  struct Case {
    std::string name;
    std::string wire;
    std::optional<HeaderMap> headers;  // expected on success
    std::string error;                 // expected text otherwise
    utils::ErrorCause cause = utils::ErrorCause::none;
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
      {"LF-only head", "GET / HTTP/1.1\nHost: a\n\n", HeaderMap{{"Host", "a"}}, ""},
      {"mixed line ends", "GET / HTTP/1.1\r\nHost: a\n\r\n", HeaderMap{{"Host", "a"}}, ""},
      {"LF then CR LF ends it", "GET / HTTP/1.1\nHost: a\r\n\n", HeaderMap{{"Host", "a"}}, ""},
      {"closed mid-head", "GET / HTTP/1.1\r\nHo", std::nullopt, "Connection closed before headers complete",
       utils::ErrorCause::end_of_stream},
      {"closed without a byte", "", std::nullopt, "Connection closed before headers complete",
       utils::ErrorCause::end_of_stream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read({c.wire});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      if (c.headers) {
        EXPECT_EQ(got->headers, *c.headers);
      }
      EXPECT_TRUE(buffer.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ProxyError::invalid_http_request(c.error).with_cause(c.cause));
    }
  }
}

TEST_F(RequestHeadReaderTest, HttpTenGivesMinorVersionZero) {
  auto got = read({"GET / HTTP/1.0\r\n\r\n"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->minor_version, 0);
}

TEST_F(RequestHeadReaderTest, HeadSizeLimitIsInclusiveAndNeedsNoMoreBytes) {
  // No read takes more than the head buffer's free space: the body stays in the stream.
  auto at_limit = read({head_of_size(8192) + "body"});
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_TRUE(buffer.empty());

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
  EXPECT_EQ(buffer.view(), "5\r\n");
  EXPECT_EQ(split->framing, BodyFraming::chunked());

  auto dripped = read(drip(wire), false, 1);
  ASSERT_TRUE(dripped) << dripped.error();
  EXPECT_EQ(dripped->target, "/up");
  EXPECT_TRUE(buffer.empty());
}

TEST_F(RequestHeadReaderTest, BufferedBytesComeFirstAndACompleteHeadNeedsNoRead) {
  ScriptedStream empty(io, {}, ProxyError::io("must not be read"));
  ReadBuffer held("GET /2 HTTP/1.1\r\n\r\nGET /3");
  auto pipelined = run_until_done(io, read_http1_request_head(empty, held));
  ASSERT_TRUE(pipelined) << pipelined.error();
  EXPECT_EQ(pipelined->target, "/2");
  EXPECT_EQ(held.view(), "GET /3");
  EXPECT_EQ(empty.reads(), 0u);

  // The same buffer goes on to the next head, which the stream completes.
  ScriptedStream rest(io, {" HTTP/1.1\r\n\r\n"}, std::nullopt);
  auto joined = run_until_done(io, read_http1_request_head(rest, held));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->target, "/3");
  EXPECT_TRUE(held.empty());
}

TEST_F(RequestHeadReaderTest, ReadErrorsPassThrough) {
  const auto reset = ProxyError::io("Connection reset by peer (os error 104)");
  ScriptedStream s(io, {"GET / HTTP/1.1\r\n"}, reset);
  auto got = run_until_done(io, read_http1_request_head(s, buffer));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), reset);
}

TEST_F(RequestHeadReaderTest, OverLoopbackTcp) {
  auto [client, server] = test::tcp_pair(io);
  auto stream = utils::make_tcp_stream(std::move(server));
  const std::string wire = "PUT /t HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc";
  asio::write(client, asio::buffer(wire));
  auto got = run_until_done(io, read_http1_request_head(*stream, buffer));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->method, "PUT");
  EXPECT_EQ(content_length(*got), 3u);
  EXPECT_EQ(buffer.view(), "abc");

  client.close();
  buffer.clear();
  auto closed = run_until_done(io, read_http1_request_head(*stream, buffer));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ProxyError::invalid_http_request("Connection closed before headers complete")
                                .with_cause(utils::ErrorCause::end_of_stream));
}

// ---- read_line -----------------------------------------------------------------

class ReadLineTest : public ::testing::Test {
 protected:
  struct Outcome {
    utils::Result<std::string> line;
    std::string leftover;
    std::size_t reads;
  };
  Outcome read(std::string buffered, std::vector<std::string> stream) {
    ScriptedStream s(io, std::move(stream), std::nullopt);
    ReadBuffer held(buffered);
    auto line = run_until_done(io, read_line(s, held));
    return {std::move(line), std::string(held.view()), s.reads()};
  }

  asio::io_context io;
};

TEST_F(ReadLineTest, LinesFromBufferAndStream) {
  struct Case {
    std::string name;
    std::string leftover;
    std::vector<std::string> stream;
    std::string line;
    std::string rest;
    std::size_t reads;
  };
  const Case cases[] = {
      {"whole line in the buffer", "abc\r\nrest", {}, "abc", "rest", 0},
      // What the read brought past the line stays buffered.
      {"buffer then the stream", "ab", {"c\r\nNEXT"}, "abc", "NEXT", 1},
      {"CR buffered, LF from the stream", "ab\r", {"\n"}, "ab", "", 1},
      {"lone CR buffered", "\r", {"\n"}, "", "", 1},
      {"CR and LF in two reads", "", {"ab\r", "\nc"}, "ab", "c", 2},
      {"bare LF stays in the line", "", {"a\nb\r\n"}, "a\nb", "", 1},
      {"empty line", "", {"\r\n"}, "", "", 1},
      {"line of 8191 bytes", "", {std::string(8191, 'x') + "\r\n"}, std::string(8191, 'x'), "", 1},
      {"line of 8191 bytes, buffered", std::string(8191, 'x') + "\r\n", {}, std::string(8191, 'x'), "", 0},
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
      {"line of 8192 bytes, buffered", std::string(8192, 'x') + "\r\n", {}, "Line too long"},
      {"no line end in 8193 bytes", "", {std::string(4096, 'x'), std::string(4097, 'x')}, "Line too long"},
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

TEST_F(ReadLineTest, WhatFollowsTheLineStaysForTheCaller) {
  DuplexPeer peer(io);
  peer.send(io, {"7\r\nchunk\r\n"});
  ReadBuffer held;
  auto line = run_until_done(io, read_line(*peer.reader, held));
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "7");
  // Buffered, or still in the stream: together, every byte after the line.
  std::string rest(held.view());
  std::uint8_t more[16];
  for (;;) {
    auto n = run_until_done(io, peer.reader->read_some(more));
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    rest.append(more, more + *n);
  }
  EXPECT_EQ(rest, "chunk\r\n");
}

}  // namespace
}  // namespace vantrel::protocols::http1
