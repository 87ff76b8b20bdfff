// The records the engine's request and response reports build from a parsed
// message and the caller's body facts.
#include "protocols/engines/http1/hooks.hpp"

#include <gtest/gtest.h>

namespace vantrel::protocols::http1::hooks {
namespace {

Http1Request request_with(std::optional<std::string> body) {
  Http1Request r;
  r.method = "POST";
  r.target = "/x";
  r.headers = {{"Content-Type", "application/json"}};
  if (body) r.body = Body(body->begin(), body->end());
  return r;
}

TEST(RequestInfoTest, BodyFieldsFromTheBodyAndTheSummary) {
  struct Case {
    std::string name;
    std::optional<RequestBodySummary> summary;
    std::optional<std::string> body;
    std::optional<std::uint64_t> size;
    std::optional<std::string> storage;
    bool truncated;
    bool body_copied;
  };
  const Case cases[] = {
      {"no body, no summary", std::nullopt, std::nullopt, std::nullopt, "none", false, false},
      {"empty body, no summary", std::nullopt, "", 0, "none", false, true},
      {"body, no summary", std::nullopt, "hello", 5, "memory", false, true},
      {"body, empty summary", RequestBodySummary{}, "hello", 5, "memory", false, true},
      {"body, summary names the file", RequestBodySummary{9, "f_1.body", false}, "hello", 9, "f_1.body", false, true},
      {"no body, summary", RequestBodySummary{100, "f_2.body", true}, std::nullopt, 100, "f_2.body", true, false},
      {"empty body, summary", RequestBodySummary{std::nullopt, std::nullopt, true}, "", std::nullopt, std::nullopt,
       true, false},
      {"streamed capture kept in memory", RequestBodySummary{300, std::nullopt, true, std::vector<std::uint8_t>{'a', 'b'}},
       std::nullopt, 300, "memory", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = build_request_info(c.summary, "http://a.test/x", "POST", request_with(c.body));
    EXPECT_EQ(info.body_size, c.size);
    EXPECT_EQ(info.body_storage, c.storage);
    EXPECT_EQ(info.body_truncated, c.truncated);
    EXPECT_EQ(info.body.has_value(), c.body_copied);
    if (c.summary && c.summary->captured_body) EXPECT_EQ(info.body, c.summary->captured_body);
    EXPECT_EQ(info.url, "http://a.test/x");
    EXPECT_EQ(info.http_version, "1.1");
    EXPECT_EQ(info.body_type, "json");
  }
}

TEST(ResponseInfoTest, StreamingOnlyWithASummary) {
  Http1Response r;
  r.status_code = 204;
  r.reason_phrase = "No Content";
  r.minor_version = 0;
  r.headers = {{"content-length", "0"}};
  r.set_cookies = {"a=1"};
  auto info = build_response_info(std::nullopt, r);
  EXPECT_EQ(info.http_version, "1.0");
  EXPECT_EQ(info.content_length, 0u);
  EXPECT_EQ(info.body_storage, "none");
  EXPECT_FALSE(info.body_size.has_value());
  EXPECT_FALSE(info.is_streaming.has_value());
  EXPECT_EQ(info.set_cookies, (std::vector<std::string>{"a=1"}));

  r.body = Body{};
  info = build_response_info(std::nullopt, r);
  EXPECT_EQ(info.body_size, 0u);
  EXPECT_EQ(info.body_storage, "none");
  EXPECT_EQ(info.body, Body{});

  info = build_response_info(ResponseBodySummary{}, r);
  EXPECT_EQ(info.is_streaming, true);
  EXPECT_FALSE(info.body_storage.has_value());
  EXPECT_FALSE(info.body_size.has_value());
}

TEST(ReportedContentLengthTest, DigitsWithAnOptionalPlus) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"12", 12}, {"+12", 12}, {"-12", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
      {"12 ", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(reported_content_length(HeaderMap{{"Content-Length", value}}), expected) << value;
  }
  EXPECT_FALSE(reported_content_length(HeaderMap{}).has_value());
}

}  // namespace
}  // namespace vantrel::protocols::http1::hooks
