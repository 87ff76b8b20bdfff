// The chunked decoder alone: fed any split of the input, it reports the wire
// bytes it took, the body as views into the input, the trailers and the end,
// with each caller's error texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocols/engines/http1/chunked.hpp"
#include "support/bytes.hpp"

namespace vantrel::protocols::http1 {
namespace {

using testing_support::bytes;
using testing_support::text;
using utils::ProxyError;
using Bytes = std::vector<std::uint8_t>;

struct Fed {
  Bytes body;
  std::size_t consumed = 0;
  bool done = false;
};

// Feeds `input` until it is used up or the body ends.
utils::Result<Fed> feed(ChunkedDecoder& decoder, std::span<const std::uint8_t> input) {
  Fed out;
  while (out.consumed < input.size() && !out.done) {
    auto step = decoder.decode(input.subspan(out.consumed));
    if (!step) return utils::fail(std::move(step).error());
    out.body.insert(out.body.end(), step->data.begin(), step->data.end());
    out.consumed += step->consumed;
    out.done = step->done;
  }
  return out;
}

TEST(ChunkedDecoderTest, AnySplitOfTheInputDecodesAlike) {
  const Bytes wire = bytes("4\r\nWiki\r\n5;x=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nT: 1\r\n\r\nAFTER");
  const std::size_t end = wire.size() - 5;
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    ChunkedDecoder decoder(kResponseReaderChunkedErrors);
    auto first = feed(decoder, std::span(wire.data(), cut));
    ASSERT_TRUE(first) << first.error();
    Fed all = *first;
    if (!first->done) {
      ASSERT_EQ(first->consumed, cut);  // everything given is taken until the end
      auto second = feed(decoder, std::span(wire.data() + cut, wire.size() - cut));
      ASSERT_TRUE(second) << second.error();
      ASSERT_TRUE(second->done);
      all.body.insert(all.body.end(), second->body.begin(), second->body.end());
      all.consumed += second->consumed;
    }
    EXPECT_EQ(all.consumed, end);
    EXPECT_EQ(text(all.body), "Wikipedia in\r\n\r\nchunks.");
    EXPECT_TRUE(decoder.done());
    EXPECT_EQ(decoder.body_size(), 23u);
    EXPECT_EQ(decoder.trailers(), (utils::HeaderMap{{"T", "1"}}));
  }
}

TEST(ChunkedDecoderTest, DataIsAViewIntoTheInputAndNothingFollowsTheEnd) {
  const Bytes wire = bytes("5\r\nhello\r\n0\r\n\r\nNEXT");
  ChunkedDecoder decoder(kRelayChunkedErrors);
  auto step = decoder.decode(wire);
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(step->consumed, 8u);
  EXPECT_EQ(step->data.data(), wire.data() + 3);
  EXPECT_EQ(step->data.size(), 5u);
  auto last = decoder.decode(std::span(wire).subspan(step->consumed));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->done);
  EXPECT_TRUE(last->data.empty());
  EXPECT_EQ(step->consumed + last->consumed, wire.size() - 4);
  auto after = decoder.decode(bytes("more"));  // a finished decoder takes nothing more
  ASSERT_TRUE(after);
  EXPECT_EQ(after->consumed, 0u);
  EXPECT_TRUE(after->done);
}

TEST(ChunkedDecoderTest, TrailersAreParsedAndDecoded) {
  ChunkedDecoder decoder(kResponseReaderChunkedErrors);
  auto fed = feed(decoder, bytes("0\r\nX-T: 1\r\nx-u:  caf\xFF \r\n\r\n"));
  ASSERT_TRUE(fed) << fed.error();
  EXPECT_TRUE(fed->done);
  EXPECT_EQ(decoder.trailers(), (utils::HeaderMap{{"X-T", "1"}, {"x-u", "caf\xEF\xBF\xBD"}}));
}

TEST(ChunkedDecoderTest, LimitIsInclusiveAndCheckedBeforeTheData) {
  constexpr std::uint64_t kLimit = 10 * 1024 * 1024;
  ChunkedDecoder at_limit(kResponseReaderChunkedErrors, kLimit);
  Bytes wire = bytes("500000\r\n");
  wire.resize(wire.size() + 0x500000, 'x');
  for (char ch : std::string_view("\r\n500000\r\n")) wire.push_back(static_cast<std::uint8_t>(ch));
  wire.resize(wire.size() + 0x500000, 'y');
  for (char ch : std::string_view("\r\n0\r\n\r\n")) wire.push_back(static_cast<std::uint8_t>(ch));
  auto fed = feed(at_limit, wire);
  ASSERT_TRUE(fed) << fed.error();
  EXPECT_TRUE(fed->done);
  EXPECT_EQ(fed->body.size(), kLimit);

  ChunkedDecoder small(kResponseReaderChunkedErrors, 10);
  auto over = feed(small, bytes("6\r\nabcdef\r\n5\r\n"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ProxyError::body_too_large(11, 10));
  ChunkedDecoder huge(kResponseReaderChunkedErrors, 10);
  auto wrapped = feed(huge, bytes("5\r\nabcde\r\nFFFFFFFFFFFFFFFF\r\n"));
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error(), ProxyError::body_too_large(UINT64_MAX, 10));
}

TEST(ChunkedDecoderTest, LineLimitCountsTheBytesBeforeTheLf) {
  // A size text of leading zeros and a 1, then its CR LF.
  auto size_line = [](std::size_t zeros) {
    std::string line(zeros, '0');
    line.append("1\r\n");
    return line;
  };
  ChunkedDecoder ok(kResponseReaderChunkedErrors);
  // 8191 bytes of size text and its CR: accepted.
  std::string wire = size_line(8190);
  wire.append("z\r\n");
  auto fed = feed(ok, bytes(wire));
  ASSERT_TRUE(fed) << fed.error();
  EXPECT_EQ(text(fed->body), "z");

  ChunkedDecoder too_long(kResponseReaderChunkedErrors);
  auto failed = feed(too_long, bytes(size_line(8191)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ProxyError::invalid_http_response("Line too long"));
}

// The same faults in each caller's words.
TEST(ChunkedDecoderTest, EachCallerGetsItsOwnTexts) {
  const auto reset = ProxyError::io("Connection reset by peer (os error 104)");
  struct Case {
    std::string name;
    std::string wire;  // fed before the event
    enum { Fault, End, ReadError } event;
    ProxyError reader;
    ProxyError relay;
  };
  const Case cases[] = {
      {"data not followed by CR LF", "1\r\naX", Case::Fault,
       ProxyError::invalid_http_response("Expected empty line after chunk data"),
       ProxyError::invalid_http_response("Invalid chunk framing")},
      {"size line too long", std::string(8193, '0'), Case::Fault, ProxyError::invalid_http_response("Line too long"),
       ProxyError::invalid_http_response("Chunk size line exceeds maximum size")},
      {"invalid size", "x\r\n", Case::Fault,
       ProxyError::invalid_http_response("Invalid chunk size 'x': invalid digit found in string"),
       ProxyError::invalid_http_response("Invalid chunk size 'x': invalid digit found in string")},
      {"end inside a size line", "1", Case::End,
       ProxyError::invalid_http_response("Connection closed while reading line"),
       ProxyError::invalid_http_response("Connection closed before chunked body complete")},
      {"end inside data", "3\r\na", Case::End, ProxyError::invalid_http_response("Failed to read data: early eof"),
       ProxyError::connection_failed("Connection closed during chunked body")},
      {"read error inside data", "3\r\na", Case::ReadError,
       ProxyError::invalid_http_response("Failed to read data: Connection reset by peer (os error 104)"),
       ProxyError::connection_failed("Failed to read chunk data: Connection reset by peer (os error 104)")},
      {"read error inside a line passes through", "3", Case::ReadError, reset, reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool relay : {false, true}) {
      ChunkedDecoder decoder(relay ? kRelayChunkedErrors : kResponseReaderChunkedErrors);
      auto fed = feed(decoder, bytes(c.wire));
      std::optional<ProxyError> got;
      if (c.event == Case::Fault) {
        ASSERT_FALSE(fed);
        got = fed.error();
      } else {
        ASSERT_TRUE(fed) << fed.error();
        got = c.event == Case::End ? decoder.end_of_stream() : decoder.read_failed(reset);
      }
      EXPECT_EQ(*got, relay ? c.relay : c.reader);
    }
  }
}

// A stored chunked message read back as its body: the chunks joined, a cut
// capture as far as it goes, and bytes that are no chunked coding refused.
TEST(StoredChunkedTest, TheChunksJoinedAsFarAsTheBytesGo) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"whole", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"with trailers", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "abc"},
      {"empty", "0\r\n\r\n", ""},
      {"cut inside a chunk", "5\r\nhello\r\n6\r\n wo", "hello wo"},
      {"not chunked", "hello world", std::nullopt},
      {"bytes of something else", std::string("\x01\x02\x03", 3), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stored = bytes(c.stored);
    const auto body = decode_stored_chunked(stored);
    ASSERT_EQ(body.has_value(), c.body.has_value());
    if (body) {
      EXPECT_EQ(text(*body), *c.body);
    }
  }
}

}  // namespace
}  // namespace vantrel::protocols::http1
