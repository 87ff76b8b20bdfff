// The message model's questions: field lookup, framing and keep-alive, and the
// merging inserts that fold repeated fields.
#include <gtest/gtest.h>

#include "protocols/engines/http1/parser.hpp"
#include "support/log_capture.hpp"

namespace vantrel::protocols::http1 {
namespace {

Http1Request request(std::uint8_t minor, HeaderMap headers) {
  Http1Request r;
  r.method = "GET";
  r.target = "/";
  r.minor_version = minor;
  r.headers = std::move(headers);
  return r;
}

Http1Response response(std::uint16_t status, HeaderMap headers, std::uint8_t minor = 1) {
  Http1Response r;
  r.status_code = status;
  r.reason_phrase = "X";
  r.minor_version = minor;
  r.headers = std::move(headers);
  return r;
}

TEST(HeaderPredicatesTest, FindHeaderIgnoresCaseIncludingUnicodeFolding) {
  const HeaderMap h{{"Host", "a"}, {"\xE2\x84\xAA" "eep", "kelvin"}};
  ASSERT_NE(find_header(h, "HOST"), nullptr);
  EXPECT_EQ(*find_header(h, "HOST"), "a");
  // KELVIN SIGN lower-cases to an ASCII 'k'.
  ASSERT_NE(find_header(h, "keep"), nullptr);
  EXPECT_EQ(*find_header(h, "keep"), "kelvin");
  EXPECT_EQ(find_header(h, "Hos"), nullptr);
}

TEST(HeaderPredicatesTest, ContentLengthParsing) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"+12", std::nullopt},
      {"007", 7},
      {"0000000000000000000000012", 12},
      {"9223372036854775807", 9223372036854775807u},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"184467440737095516150", std::nullopt},
      {"-12", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1_2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_length(request(1, {{"Content-Length", c.value}})), c.expected) << c.value;
  }
  EXPECT_EQ(content_length(request(1, {})), std::nullopt);
  // Under any spelling, the fields must agree.
  EXPECT_EQ(content_length(request(1, {{"Content-Length", "3"}, {"content-length", "3"}})), 3u);
  EXPECT_EQ(content_length(request(1, {{"Content-Length", "3"}, {"content-length", "4"}})), std::nullopt);
}

TEST(HeaderPredicatesTest, ChunkedOnlyWhenTheLastCodingIsExactlyChunked) {
  struct Case {
    HeaderMap headers;
    bool expected;
  };
  const Case cases[] = {
      {{{"Transfer-Encoding", "chunked"}}, true},
      {{{"TRANSFER-ENCODING", "GZIP, Chunked"}}, true},
      {{{"Transfer-Encoding", "gzip"}, {"transfer-encoding", "chunked"}}, true},
      {{{"Transfer-Encoding", "chunked, gzip"}}, false},
      {{{"Transfer-Encoding", "xchunked"}}, false},
      {{{"Transfer-Encoding", "chunked;x=1"}}, false},
      {{{"Transfer-Encoding", "chun\xE2\x84\xAA" "ed"}}, false},  // KELVIN SIGN folds to 'k' only by Unicode
      {{{"Content-Length", "5"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_chunked(c.headers), c.expected) << c.headers.begin()->second;
}

TEST(HeaderPredicatesTest, RequestBodyFollowsFromFieldsNotMethod) {
  EXPECT_TRUE(request_has_body(request(1, {{"Content-Length", "0"}})));
  EXPECT_TRUE(request_has_body(request(1, {{"content-length", "abc"}})));
  EXPECT_TRUE(request_has_body(request(1, {{"Transfer-Encoding", "GZIP, Chunked"}})));
  EXPECT_TRUE(request_has_body(request(1, {{"Transfer-Encoding", "chunked, gzip"}})));
  // Not a framing the proxy accepts, but what follows is no next request either.
  EXPECT_TRUE(request_has_body(request(1, {{"Transfer-Encoding", "gzip"}})));
  auto post = request(1, {});
  post.method = "POST";
  EXPECT_FALSE(request_has_body(post));
}

TEST(HeaderPredicatesTest, ResponseBodyByStatusAndFields) {
  struct Case {
    std::uint16_t status;
    HeaderMap headers;
    bool expected;
  };
  const Case cases[] = {
      {99, {{"Content-Length", "10"}}, false},  {101, {{"Content-Length", "10"}}, false},
      {204, {{"Content-Length", "10"}}, false}, {304, {{"Content-Length", "10"}}, false},
      {200, {}, true} /* to the close */,      {200, {{"Content-Length", "x"}}, true},
      {200, {{"Transfer-Encoding", "chunked"}}, true}, {205, {{"Content-Length", "0"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(response_has_body(response(c.status, c.headers)), c.expected) << c.status;
  }
}

TEST(HeaderPredicatesTest, KeepAlive) {
  struct Case {
    std::uint8_t minor;
    const char* connection;  // nullptr: no field
    bool expected;
  };
  const Case cases[] = {
      {0, nullptr, false},        {1, nullptr, true},        {0, "keep-alive", true},
      {0, "Keep-Alive", true},    {1, "Upgrade", true},      {0, "Upgrade", false},
      {1, "keep-alive, close", false}, {1, "CLOSE", false},  {1, "close", false},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    if (c.connection != nullptr) h.set("Connection", c.connection);
    EXPECT_EQ(request_keep_alive(request(c.minor, h)), c.expected) << int(c.minor) << " " << c.connection;
    EXPECT_EQ(response_keep_alive(response(200, h, c.minor)), c.expected) << int(c.minor) << " " << c.connection;
  }
}

TEST(MergeHeaderTest, RepeatedFieldsFoldIntoOneEntry) {
  HeaderMap parsed;
  HeaderMap relayed;
  const std::pair<const char*, const char*> fields[] = {
      {"Cookie", "a=1"},       {"Cookie", "b=2"},       {"Accept", "x"},          {"Accept", "y"},
      {"Set-Cookie", "s=1"},   {"Set-Cookie", "s=2"},   {"Set-Cookie", "s=3"},    {"content-length", "5"},
      {"Content-Length", "7"},
  };
  for (const auto& [n, v] : fields) {
    merge_parsed_header_into_map(parsed, n, v);
    merge_header_into_map(relayed, n, v);
  }
  EXPECT_EQ(*parsed.find("Cookie"), "a=1; b=2");
  EXPECT_EQ(*relayed.find("Cookie"), "a=1, b=2");
  EXPECT_EQ(*parsed.find("Accept"), "x, y");
  EXPECT_EQ(*relayed.find("Accept"), "x, y");
  EXPECT_EQ(*parsed.find("Set-Cookie"), "s=1\ns=2\ns=3");
  // Names that differ in case are separate entries, never merged.
  EXPECT_EQ(*parsed.find("content-length"), "5");
  EXPECT_EQ(*parsed.find("Content-Length"), "7");
  EXPECT_EQ(parsed.size(), 5u);
  EXPECT_TRUE(has_conflicting_content_lengths(parsed));
}

TEST(MergeHeaderTest, DuplicateContentLengthKeepsFirstAndWarnsOnlyWhenDifferent) {
  testing_support::LogCapture logs("warn");
  HeaderMap h;
  EXPECT_EQ(merge_parsed_header_into_map(h, "Content-Length", "10"), MergeResult::Inserted);
  EXPECT_EQ(merge_parsed_header_into_map(h, "Content-Length", "10"), MergeResult::Merged);
  EXPECT_EQ(merge_parsed_header_into_map(h, "Content-Length", " 10 "), MergeResult::Merged);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(merge_parsed_header_into_map(h, "Content-Length", "20"), MergeResult::ContentLengthConflict);
  EXPECT_EQ(*h.find("Content-Length"), "10");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_FALSE(has_conflicting_content_lengths(h));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARNING vantrel_protocols::engines::http1::parser: Conflicting duplicate "
                                     "Content-Length detected, keeping first value: first='10' second='20'"});
}

}  // namespace
}  // namespace vantrel::protocols::http1
