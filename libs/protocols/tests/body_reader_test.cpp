// The whole-body reader over scripted streams: each framing, the cap, what
// stays behind, the failures.
#include "protocols/engines/http1/body_reader.hpp"

#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/scripted_peer.hpp"

namespace vantrel::protocols::http1 {
namespace {

using namespace testing_support;
using test::run_until_done;
using utils::ProxyError;

constexpr std::uint64_t kNoCap = 1 << 20;

class BodyReaderTest : public ::testing::Test {
 protected:
  utils::Result<Body> read(ScriptedStream& stream, BodyFraming framing, std::uint64_t limit = kNoCap) {
    return run_until_done(io, relay_chunked_body(stream, buffer, framing, limit));
  }

  asio::io_context io;
  ReadBuffer buffer;
};

const std::string kTrailers = "X-A: 1\r\nX-B: 2\r\n";

TEST_F(BodyReaderTest, EachFraming) {
  struct Case {
    std::string name;
    BodyFraming framing;
    std::string buffered;             // already read past the head
    std::vector<std::string> pieces;  // still on the stream
    std::string body;
    std::string leftover;    // in the buffer afterwards
    std::size_t reads_left;  // pieces the reader must not have touched
  };
  const Case cases[] = {
      {"none reads nothing", BodyFraming::none(), "NEXT", {"more"}, "", "NEXT", 1},
      {"length 0 reads nothing", BodyFraming::fixed(0), "", {"more"}, "", "", 1},
      {"length held whole in the buffer", BodyFraming::fixed(5), "helloNEXT", {"more"}, "hello", "NEXT", 1},
      {"length from buffer and stream", BodyFraming::fixed(10), "hel", {"lo", " world!", "more"}, "hello worl", "", 2},
      {"length across several pieces", BodyFraming::fixed(20000), "", {std::string(20000, 'x')},
       std::string(20000, 'x'), "", 0},
      {"chunked with leftover", BodyFraming::chunked(), "5\r\nhe", {"llo\r\n1a;name=value\r\n" + std::string(26, 'z') +
       "\r\n0\r\n\r\nNEXT"}, "hello" + std::string(26, 'z'), "NEXT", 0},
      {"chunked trailers are dropped", BodyFraming::chunked(), "", drip("3\r\nabc\r\n0\r\n" + kTrailers + "\r\n"), "abc",
       "", 0},
      {"chunked size in eighteen digits", BodyFraming::chunked(), "00000000000000001a\r\n" + std::string(26, 'q') +
       "\r\n0\r\n\r\n", {}, std::string(26, 'q'), "", 0},
      {"until the close", BodyFraming::until_close(), "first ", {"second ", "third"}, "first second third", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buffer = ReadBuffer(c.buffered);
    ScriptedStream stream(io, c.pieces, std::nullopt);
    auto got = read(stream, c.framing);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(text(*got), c.body);
    EXPECT_EQ(buffer.view(), c.leftover);
    // What is left on the stream: a length body takes nothing past itself.
    std::size_t left = 0;
    for (;;) {
      std::uint8_t b[64];
      auto n = run_until_done(io, stream.read_some(b));
      if (!n || *n == 0) break;
      ++left;
    }
    EXPECT_EQ(left, c.reads_left);
  }
}

TEST_F(BodyReaderTest, CappedAtTheLimit) {
  struct Case {
    std::string name;
    BodyFraming framing;
    std::vector<std::string> pieces;
    ProxyError error;
  };
  const Case cases[] = {
      // A declared length over the cap is refused before anything is read.
      {"declared length", BodyFraming::fixed(11), {"hello world"}, ProxyError::body_too_large(11, 10)},
      {"sum of chunks", BodyFraming::chunked(), {"6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"},
       ProxyError::body_too_large(11, 10)},
      {"until the close", BodyFraming::until_close(), {"hello ", "world"}, ProxyError::body_too_large(11, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.clear();
    ScriptedStream stream(io, c.pieces, std::nullopt);
    auto got = read(stream, c.framing, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // Exactly the cap passes.
  buffer.clear();
  ScriptedStream stream(io, {"5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"}, std::nullopt);
  auto got = read(stream, BodyFraming::chunked(), 10);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(text(*got), "helloworld");
}

TEST_F(BodyReaderTest, Failures) {
  struct Case {
    std::string name;
    BodyFraming framing;
    std::vector<std::string> pieces;
    std::optional<ProxyError> end;
    ProxyError error;
  };
  const auto reset = ProxyError::io("connection reset");
  const Case cases[] = {
      {"length cut short", BodyFraming::fixed(10), {"abcdef"}, std::nullopt,
       ProxyError::connection_failed("Connection closed before body complete")},
      {"length read fails", BodyFraming::fixed(10), {"abc"}, reset,
       ProxyError::connection_failed("Failed to read body: connection reset")},
      {"until close read fails", BodyFraming::until_close(), {"abc"}, reset,
       ProxyError::connection_failed("Failed to read body: connection reset")},
      {"chunk data not followed by CR LF", BodyFraming::chunked(), {"3\r\nabcX\n"}, std::nullopt,
       ProxyError::invalid_http_response("Invalid chunk framing")},
      {"size not hex", BodyFraming::chunked(), {"1g\r\n"}, std::nullopt,
       ProxyError::invalid_http_response("Invalid chunk size '1g': invalid digit found in string")},
      {"empty size", BodyFraming::chunked(), {"\r\n"}, std::nullopt,
       ProxyError::invalid_http_response("Invalid chunk size '': cannot parse integer from empty string")},
      {"size too large", BodyFraming::chunked(), {"10000000000000000\r\n"}, std::nullopt,
       ProxyError::invalid_http_response(
           "Invalid chunk size '10000000000000000': number too large to fit in target type")},
      {"closed in a size line", BodyFraming::chunked(), {"3\r"}, std::nullopt,
       ProxyError::invalid_http_response("Connection closed before chunked body complete")},
      {"closed in chunk data", BodyFraming::chunked(), {"5\r\nab"}, std::nullopt,
       ProxyError::connection_failed("Connection closed during chunked body")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.clear();
    ScriptedStream stream(io, c.pieces, c.end);
    auto got = read(stream, c.framing);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace vantrel::protocols::http1
