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

// A peer that closes after every prefix of a body, and one that sends a byte
// per read: every cut is an error (or, for a body that runs to the close, the
// prefix itself), the trickle gives the whole body, and what follows a
// complete body stays where it was.
TEST_F(BodyReaderTest, EveryCutFailsAndATrickleCompletes) {
  struct Case {
    std::string name;
    BodyFraming framing;
    std::string wire;
    std::string body;
  };
  const Case cases[] = {
      {"chunked", BodyFraming::chunked(), "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\n" + kTrailers + "\r\n",
       "abc0123456789"},
      {"length", BodyFraming::fixed(11), "hello world", "hello world"},
      {"until the close", BodyFraming::until_close(), "hello world", "hello world"},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut < c.wire.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.name << ", cut at " << cut);
      buffer.clear();
      ScriptedStream stream(io, {c.wire.substr(0, cut)}, std::nullopt);
      auto got = read(stream, c.framing);
      if (c.framing.kind == FramingKind::UntilClose) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(text(*got), c.wire.substr(0, cut));
      } else {
        EXPECT_FALSE(got);
      }
    }
    SCOPED_TRACE(c.name + ", one byte a read");
    buffer.clear();
    const bool to_close = c.framing.kind == FramingKind::UntilClose;
    ScriptedStream stream(io, drip(c.wire + (to_close ? "" : "NEXT")), std::nullopt);
    auto got = read(stream, c.framing);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(text(*got), c.body);
    // The trickle leaves the next message's bytes unread or buffered, never taken.
    std::string rest(buffer.view());
    for (;;) {
      std::uint8_t b[64];
      auto n = run_until_done(io, stream.read_some(b));
      if (!n || *n == 0) break;
      rest.append(reinterpret_cast<const char*>(b), *n);
    }
    EXPECT_EQ(rest, to_close ? "" : "NEXT");
  }
}

// More bytes than a Content-Length: only the body's are taken, the rest waits
// for the next message. A chunk with more data than its size is refused.
TEST_F(BodyReaderTest, LongerThanDeclared) {
  buffer = ReadBuffer("hel");
  ScriptedStream stream(io, {"loEXTRA"}, std::nullopt);
  auto got = read(stream, BodyFraming::fixed(5));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(text(*got), "hello");
  std::uint8_t b[64];
  auto n = run_until_done(io, stream.read_some(b));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer.view()) + std::string(reinterpret_cast<const char*>(b), *n), "EXTRA");

  buffer.clear();
  ScriptedStream chunk(io, {"3\r\nhello\r\n0\r\n\r\n"}, std::nullopt);
  auto refused = read(chunk, BodyFraming::chunked());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProxyError::invalid_http_response("Invalid chunk framing"));
}

}  // namespace
}  // namespace vantrel::protocols::http1
