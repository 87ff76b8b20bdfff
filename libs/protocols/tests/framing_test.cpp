// How a head frames its body, through the readers that decide it, for every
// form a smuggled request or a confusing response takes. Each case is a whole
// head as a peer sends it, and the verdict: the framing, or the refusal.
#include <gtest/gtest.h>

#include <ostream>
#include <variant>

#include "protocols/engines/http1/parser.hpp"
#include "support/async_test.hpp"
#include "utils/text.hpp"
#include "support/scripted_peer.hpp"

namespace vantrel::protocols::http1 {

void PrintTo(const BodyFraming& f, std::ostream* os) {
  static constexpr const char* kNames[] = {"none", "length", "chunked", "until close"};
  *os << kNames[static_cast<int>(f.kind)];
  if (f.kind == FramingKind::Length) *os << " " << f.length;
}

namespace {

using namespace testing_support;
using test::run_until_done;
using utils::ProxyError;

using Verdict = std::variant<BodyFraming, std::string>;  // the framing, or the refusal's text

struct Case {
  const char* name;
  std::string wire;
  Verdict verdict;
  // Content-Length fields left in the map, when the framing is accepted.
  int lengths_kept = -1;

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (const char* p = info.param.name; *p != '\0'; ++p) out.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return out;
}

int count_lengths(const HeaderMap& headers) {
  int n = 0;
  for (const auto& [k, v] : headers) n += utils::eq_ignore_ascii_case(k, "content-length") ? 1 : 0;
  return n;
}

const std::string kKelvin = "chun\xE2\x84\xAA" "ed";  // U+212A folds to 'k' by Unicode only

std::string request(std::string fields) { return "POST /u HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n"; }

const Case kRequests[] = {
    {"no framing fields", request(""), BodyFraming::none()},
    {"chunked", request("Transfer-Encoding: chunked\r\n"), BodyFraming::chunked()},
    {"chunked in capitals", request("Transfer-Encoding: CHUNKED\r\n"), BodyFraming::chunked()},
    {"gzip then chunked", request("Transfer-Encoding: gzip, chunked\r\n"), BodyFraming::chunked()},
    {"two fields are one list", request("Transfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n"),
     BodyFraming::chunked()},
    {"empty list elements", request("Transfer-Encoding: ,chunked,\r\n"), BodyFraming::chunked()},
    {"xchunked", request("Transfer-Encoding: xchunked\r\n"), std::string("Unsupported Transfer-Encoding: xchunked")},
    {"chunked then identity", request("Transfer-Encoding: chunked, identity\r\n"),
     std::string("Unsupported Transfer-Encoding: chunked, identity")},
    {"gzip alone", request("Transfer-Encoding: gzip\r\n"), std::string("Unsupported Transfer-Encoding: gzip")},
    {"chunked twice", request("Transfer-Encoding: chunked, chunked\r\n"),
     std::string("Unsupported Transfer-Encoding: chunked, chunked")},
    {"chunked in the first field, gzip in the second",
     request("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
     std::string("Unsupported Transfer-Encoding: chunked, gzip")},
    {"chunked with a parameter", request("Transfer-Encoding: chunked;q=1\r\n"),
     std::string("Unsupported Transfer-Encoding: chunked;q=1")},
    {"KELVIN SIGN", request("Transfer-Encoding: " + kKelvin + "\r\n"),
     std::string("Unsupported Transfer-Encoding: " + kKelvin)},
    {"empty Transfer-Encoding", request("Transfer-Encoding:\r\n"), std::string("Unsupported Transfer-Encoding: ")},
    {"length", request("Content-Length: 5\r\n"), BodyFraming::fixed(5), 1},
    {"length zero", request("Content-Length: 0\r\n"), BodyFraming::fixed(0), 1},
    {"leading zeros", request("Content-Length: 007\r\n"), BodyFraming::fixed(7), 1},
    {"white space around is not the value's", request("Content-Length: \t 5 \r\n"), BodyFraming::fixed(5), 1},
    {"largest length", request("Content-Length: 9223372036854775807\r\n"), BodyFraming::fixed(9223372036854775807u),
     1},
    {"length over 63 bits", request("Content-Length: 9223372036854775808\r\n"),
     std::string("Invalid Content-Length: 9223372036854775808")},
    {"plus sign", request("Content-Length: +5\r\n"), std::string("Invalid Content-Length: +5")},
    {"minus sign", request("Content-Length: -1\r\n"), std::string("Invalid Content-Length: -1")},
    {"hexadecimal", request("Content-Length: 0x5\r\n"), std::string("Invalid Content-Length: 0x5")},
    {"a list", request("Content-Length: 5, 50\r\n"), std::string("Invalid Content-Length: 5, 50")},
    {"a list of equal values", request("Content-Length: 5, 5\r\n"), std::string("Invalid Content-Length: 5, 5")},
    {"empty length", request("Content-Length:\r\n"), std::string("Invalid Content-Length: ")},
    {"no-break space before the digits", request("Content-Length: \xC2\xA0" "5\r\n"),
     std::string("Invalid Content-Length: \xC2\xA0" "5")},
    {"equal repeats", request("Content-Length: 5\r\nContent-Length: 5\r\n"), BodyFraming::fixed(5), 1},
    {"equal repeats, two spellings", request("Content-Length: 5\r\ncontent-length: 5\r\n"), BodyFraming::fixed(5), 1},
    {"differing repeats", request("Content-Length: 5\r\nContent-Length: 6\r\n"),
     std::string("Conflicting Content-Length values")},
    {"differing repeats, two spellings", request("Content-Length: 5\r\nCONTENT-LENGTH: 6\r\n"),
     std::string("Conflicting Content-Length values")},
    {"repeats differing by a no-break space", request("Content-Length: 5\r\nContent-Length: 5\xC2\xA0\r\n"),
     std::string("Conflicting Content-Length values")},
    {"chunked wins over a length", request("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
     BodyFraming::chunked(), 1},
    {"chunked beside an invalid length", request("Transfer-Encoding: chunked\r\nContent-Length: abc\r\n"),
     std::string("Invalid Content-Length: abc")},
    {"two Hosts", request("host: b\r\n"), std::string("Multiple Host headers")},
    {"two Hosts of one spelling", request("Host: a\r\n"), std::string("Multiple Host headers")},
    {"bare LF line ends", "POST /u HTTP/1.1\nHost: a\nContent-Length: 3\n\n", BodyFraming::fixed(3), 1},
    {"bare CR in a field", request("X: a\rb\r\n"), std::string("Parse error: invalid new line")},
    {"folded field", request("X: a\r\n b\r\n"), std::string("Parse error: invalid header name")},
    {"raw UTF-8 target", "GET /caf\xC3\xA9 HTTP/1.1\r\nHost: a\r\n\r\n", BodyFraming::none()},
};

class RequestFramingTest : public ::testing::TestWithParam<Case> {
 protected:
  asio::io_context io;
};

TEST_P(RequestFramingTest, Verdict) {
  const Case& c = GetParam();
  ScriptedStream stream(io, {c.wire}, std::nullopt);
  ReadBuffer buffer;
  auto got = run_until_done(io, read_http1_request_head(stream, buffer));
  if (const auto* text = std::get_if<std::string>(&c.verdict)) {
    ASSERT_FALSE(got) << "accepted";
    EXPECT_EQ(got.error(), ProxyError::invalid_http_request(*text));
    return;
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->framing, std::get<BodyFraming>(c.verdict));
  // The predicates answer by the same rules.
  EXPECT_EQ(is_chunked(*got), got->framing.is_chunked());
  EXPECT_EQ(request_has_body(*got), got->framing.kind != FramingKind::None);
  if (got->framing.kind == FramingKind::Length) {
    EXPECT_EQ(content_length(*got), got->framing.length);
  }
  if (c.lengths_kept >= 0) {
    EXPECT_EQ(count_lengths(got->headers), c.lengths_kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, RequestFramingTest, ::testing::ValuesIn(kRequests), case_name);

std::string response(std::string fields, std::string status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n";
}
const std::string kChunked = response("Transfer-Encoding: chunked\r\n");

const Case kResponses[] = {
    {"chunked", kChunked + "0\r\n\r\n", BodyFraming::chunked()},
    {"gzip reads to the close", response("Transfer-Encoding: gzip\r\n"), BodyFraming::until_close()},
    {"xchunked beside a length reads to the close", response("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n"),
     BodyFraming::until_close()},
    {"KELVIN SIGN reads to the close", response("Transfer-Encoding: " + kKelvin + "\r\n"), BodyFraming::until_close()},
    {"chunked then gzip reads to the close", response("Transfer-Encoding: chunked, gzip\r\n"),
     BodyFraming::until_close()},
    {"chunked wins over a length", response("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
     BodyFraming::chunked()},
    {"no framing fields", response(""), BodyFraming::until_close()},
    {"length", response("Content-Length: 2\r\n") + "ok", BodyFraming::fixed(2)},
    {"equal repeats, two spellings", response("Content-Length: 2\r\ncontent-length: 2\r\n") + "ok",
     BodyFraming::fixed(2)},
    {"204 ignores its fields", response("Content-Length: abc\r\n", "204 No Content"), BodyFraming::none()},
    {"plus sign", response("Content-Length: +5\r\n"), std::string("Invalid Content-Length: +5")},
    {"a list", response("Content-Length: 5, 5\r\n"), std::string("Invalid Content-Length: 5, 5")},
    {"differing repeats, two spellings", response("Content-Length: 5\r\ncontent-length: 6\r\n"),
     std::string("Conflicting Content-Length values")},
};

// Chunk-size lines and trailers of a chunked response; refusals carry the
// response reader's texts and variant.
const Case kChunkLines[] = {
    {"hex digits of both cases", kChunked + "1A\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n", BodyFraming::chunked()},
    {"extensions with tabs", kChunked + "2;a=b;\tc=\"d\"\r\nok\r\n0;x\r\n\r\n", BodyFraming::chunked()},
    {"trailers", kChunked + "0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", BodyFraming::chunked()},
    {"plus sign", kChunked + "+1a\r\n", std::string("Invalid chunk size '+1a': invalid digit found in string")},
    {"leading space", kChunked + " 1a\r\n", std::string("Invalid chunk size ' 1a': invalid digit found in string")},
    {"trailing space", kChunked + "1a \r\n", std::string("Invalid chunk size '1a ': invalid digit found in string")},
    {"no digits", kChunked + ";x\r\n", std::string("Invalid chunk size '': cannot parse integer from empty string")},
    {"over 64 bits", kChunked + "10000000000000000\r\n",
     std::string("Invalid chunk size '10000000000000000': number too large to fit in target type")},
    {"control byte in an extension", kChunked + "1;a\x01\r\n", std::string("Invalid chunk extension")},
    {"bare LF ends the size line", kChunked + "1\nx\r\n", std::string("Invalid line ending in chunked body")},
    {"bare CR in the size line", kChunked + "1\r\rx\r\n", std::string("Invalid line ending in chunked body")},
    {"bare LF after the data", kChunked + "1\r\nx\n0\r\n\r\n", std::string("Expected empty line after chunk data")},
    {"bare LF ends the body", kChunked + "0\r\n\n", std::string("Invalid line ending in chunked body")},
    {"bare LF ends a trailer", kChunked + "0\r\nX: 1\n\r\n", std::string("Invalid line ending in chunked body")},
    {"folded trailer", kChunked + "0\r\nX: 1\r\n 2\r\n\r\n", std::string("Invalid trailer field: invalid header name")},
    {"trailer without a colon", kChunked + "0\r\nX\r\n\r\n", std::string("Invalid trailer field: invalid header name")},
    {"trailer with a control byte", kChunked + "0\r\nX: \x7f\r\n\r\n",
     std::string("Invalid trailer field: invalid header value")},
};

class ResponseFramingTest : public ::testing::TestWithParam<Case> {
 protected:
  asio::io_context io;
};

TEST_P(ResponseFramingTest, Verdict) {
  const Case& c = GetParam();
  ScriptedStream stream(io, {c.wire}, std::nullopt);
  ReadBuffer buffer;
  auto got = run_until_done(io, read_http1_response(stream, buffer, std::chrono::steady_clock::now()));
  if (const auto* text = std::get_if<std::string>(&c.verdict)) {
    ASSERT_FALSE(got) << "accepted";
    // Head and chunked-body refusals alike are the response's.
    EXPECT_EQ(got.error(), ProxyError::invalid_http_response(*text));
    return;
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->response.framing, std::get<BodyFraming>(c.verdict));
  EXPECT_EQ(is_chunked(got->response), got->response.framing.is_chunked());
  EXPECT_EQ(response_has_body(got->response), got->response.framing.kind != FramingKind::None);
}

INSTANTIATE_TEST_SUITE_P(Heads, ResponseFramingTest, ::testing::ValuesIn(kResponses), case_name);
INSTANTIATE_TEST_SUITE_P(ChunkLines, ResponseFramingTest, ::testing::ValuesIn(kChunkLines), case_name);

}  // namespace
}  // namespace vantrel::protocols::http1
