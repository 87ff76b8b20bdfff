// The response head writer, the throttled response writer and the choice of
// the speed limit.
#include "protocols/engines/http1/response_writer.hpp"

#include <gtest/gtest.h>

#include "core/breakpoint/manager.hpp"
#include "core/runtime_settings.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_peer.hpp"
#include "support/throttle_doubles.hpp"

namespace vantrel::protocols::http1 {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using rules::RateLimitStoreConfig;
using rules::SpeedLimitConfig;
using rules::ThrottleConfig;
using test::run_until_done;
using utils::ProxyError;

Http1Response response(std::uint16_t status, std::string reason, std::vector<std::pair<std::string, std::string>> fields,
                       std::optional<std::string> body = std::nullopt) {
  Http1Response r;
  r.status_code = status;
  r.reason_phrase = std::move(reason);
  for (auto& [name, value] : fields) r.headers.emplace_back(std::move(name), std::move(value));
  if (body) r.body = Body(body->begin(), body->end());
  return r;
}

ThrottleConfig response_limit(std::uint64_t kbps, std::optional<std::uint64_t> burst = std::nullopt) {
  ThrottleConfig c;
  c.response_kbps = kbps;
  c.response_burst_kbps = burst;
  return c;
}

class ResponseWriterTest : public ::testing::Test {
 protected:
  ResponseWriterTest() {
    state.rate_limit_presets = RateLimitStoreConfig{};
    // Installed, so the response stage's breakpoint step stays quiet.
    (void)core::breakpoint::set_global_breakpoint_manager(std::make_shared<core::breakpoint::BreakpointManager>(5));
  }

  utils::Result<void> head(const Http1Response& r) {
    std::optional<net::TokenBucket> none;
    return run_until_done(io, write_response_head(stream, r, none));
  }
  // Under a limiter large enough never to wait.
  utils::Result<void> paced_head(const Http1Response& r) {
    std::optional<net::TokenBucket> wide = net::response_token_bucket(response_limit(1'000'000), clock);
    return run_until_done(io, write_response_head(stream, r, wide));
  }
  utils::Result<void> whole(Http1Response r) {
    return run_until_done(io, write_response_with_throttle(stream, r, state, clock));
  }

  asio::io_context io;
  FakeClock clock;
  RecordingStream stream{io.get_executor(), clock};
  ExchangeRuleState state;
};

// Paced, every line waits for its own allowance and is its own write; unpaced,
// the same head goes out in one write.
TEST_F(ResponseWriterTest, HeadLinesOneWriteEachUnderALimiter) {
  auto r = response(200, "OK", {{"Content-Type", "text/plain"}, {"SET-COOKIE", "c=3\nd=4"}, {"Content-Length", "2"}});
  r.set_cookies = {"a=1", "b=2"};
  const std::vector<std::string> expected{"HTTP/1.1 200 OK\r\n",   "Content-Type: text/plain\r\n",
                                          "Content-Length: 2\r\n",  "Set-Cookie: a=1\r\n",
                                          "Set-Cookie: b=2\r\n",    "Set-Cookie: c=3\r\n",
                                          "Set-Cookie: d=4\r\n",    "\r\n"};
  ASSERT_TRUE(paced_head(r));
  std::vector<std::string> lines;
  for (const auto& w : stream.writes) lines.push_back(w.bytes);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(stream.flushes, 0u);

  stream.writes.clear();
  ASSERT_TRUE(head(r));
  std::string whole_head;
  for (const auto& line : expected) whole_head += line;
  ASSERT_EQ(stream.writes.size(), 1u);
  EXPECT_EQ(stream.writes[0].bytes, whole_head);
  EXPECT_EQ(stream.flushes, 0u);
}

// A head merged as the response reader merges it goes on as the lines it came
// as: each repeat its own line in its place, its name's letter case kept,
// paced or not; the cookies of the Set-Cookie list follow.
TEST_F(ResponseWriterTest, RepeatedFieldsGoOnAsTheLinesTheyCameAs) {
  Http1Response r = response(200, "OK", {});
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Dup", "one"}, {"X-Other", "a"}, {"x-dup", "two"}, {"X-Dup", "three"}, {"Content-Length", "0"}}) {
    merge_parsed_header_into_map(r.headers, name, value);
  }
  r.set_cookies = {"a=1"};
  const std::vector<std::string> expected{"HTTP/1.1 200 OK\r\n", "X-Dup: one\r\n",
                                          "X-Other: a\r\n",      "x-dup: two\r\n",
                                          "X-Dup: three\r\n",    "Content-Length: 0\r\n",
                                          "Set-Cookie: a=1\r\n", "\r\n"};
  ASSERT_TRUE(paced_head(r));
  std::vector<std::string> lines;
  for (const auto& w : stream.writes) lines.push_back(w.bytes);
  EXPECT_EQ(lines, expected);

  stream.writes.clear();
  ASSERT_TRUE(head(r));
  std::string whole_head;
  for (const auto& line : expected) whole_head += line;
  EXPECT_EQ(stream.all(), whole_head);
}

TEST_F(ResponseWriterTest, StatusLines) {
  struct Case {
    std::uint16_t status;
    std::string reason;
    std::uint8_t minor;
    std::string line;
  };
  const Case cases[] = {
      {200, "OK", 1, "HTTP/1.1 200 OK\r\n"},
      {404, "Not Found", 0, "HTTP/1.0 404 Not Found\r\n"},
      {599, "", 1, "HTTP/1.1 599 \r\n"},
      {101, "Switching Protocols", 1, "HTTP/1.1 101 Switching Protocols\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    stream.writes.clear();
    auto r = response(c.status, c.reason, {});
    r.minor_version = c.minor;
    ASSERT_TRUE(head(r));
    EXPECT_EQ(stream.all(), c.line + "\r\n");
  }
}

TEST_F(ResponseWriterTest, RefusesWhatWouldEndALineEarly) {
  struct Case {
    std::string name;
    Http1Response r;
    std::string error;
  };
  auto cookie = response(200, "OK", {});
  cookie.set_cookies = {"a=1\r\nX-Injected: 1"};
  const Case cases[] = {
      {"CR LF in a value", response(200, "OK", {{"X-A", "1\r\nX-B: 2"}}), "Invalid value in header X-A"},
      {"LF in a value", response(200, "OK", {{"X-A", "1\nX-B: 2"}}), "Invalid value in header X-A"},
      {"NUL in a value", response(200, "OK", {{"X-A", std::string("1\0", 2)}}), "Invalid value in header X-A"},
      {"CR in the reason", response(200, "OK\r\nX-B: 2", {}), "Invalid reason phrase"},
      {"name not a token", response(200, "OK", {{"X A", "1"}}), "Invalid header name: X A"},
      {"empty name", response(200, "OK", {{"", "1"}}), "Invalid header name: "},
      {"CR in a Set-Cookie entry's cookie", response(200, "OK", {{"Set-Cookie", "a=1\r\nb=2"}}),
       "Invalid value in header Set-Cookie"},
      {"line end in a stored cookie", cookie, "Invalid value in header Set-Cookie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream.writes.clear();
    auto got = head(c.r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ProxyError::invalid_http_response(c.error));
    EXPECT_TRUE(stream.writes.empty());
  }
}

TEST_F(ResponseWriterTest, FailedWritesNameTheirPart) {
  // Paced, so every line is its own write. The stage adds the body's
  // Content-Length after X-A.
  state.outcome.throttle = response_limit(1'000'000);
  const auto r = response(200, "OK", {{"X-A", "1"}}, std::string(10, 'b'));
  struct Case {
    std::size_t fail_at;
    std::string label;
  };
  for (const Case& c : {Case{0, "status line"}, Case{2, "header"}, Case{3, "header terminator"},
                        Case{4, "response body"}}) {
    SCOPED_TRACE(c.label);
    stream.writes.clear();
    stream.fail_at = c.fail_at;
    auto got = whole(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ProxyError::connection_failed("Failed to write " + c.label + ": broken pipe"));
    EXPECT_EQ(stream.writes.size(), c.fail_at);
  }
  stream.writes.clear();
  stream.fail_at.reset();
  stream.fail_flush = true;
  auto got = whole(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ProxyError::connection_failed("Failed to flush response: broken pipe"));
}

TEST_F(ResponseWriterTest, WholeResponseWithoutLimit) {
  LogCapture logs("info");
  for (const std::optional<std::string>& body : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                 std::optional<std::string>{"hi"}}) {
    stream.writes.clear();
    stream.flushes = 0;
    // The stage fixes the framing to the body held; without one the field stays.
    ASSERT_TRUE(whole(response(200, "OK", {{"Content-Length", "2"}}, body)));
    const std::string length = body ? std::to_string(body->size()) : "2";
    EXPECT_EQ(stream.all(), "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + body.value_or(""));
    EXPECT_EQ(stream.flushes, 1u);
    for (const auto& w : stream.writes) EXPECT_EQ(w.at, stream.writes.front().at);
  }
  // The TLS client connection's instance says so in its line.
  stream.tls = true;
  ASSERT_TRUE(whole(response(204, "No Content", {})));
  EXPECT_EQ(logs.messages("vantrel_protocols::engines::http1::helper"),
            (std::vector<std::string>{"响应限速配置 None", "响应限速配置 None", "响应限速配置 None",
                                      "响应限速配置 adapter streaming None"}));
}

TEST_F(ResponseWriterTest, BodyPacedInPiecesThroughTheLimiter) {
  // 8 kbps: 1000 bytes a second; a burst of 16 kbps makes the bucket 2000 bytes.
  state.outcome.throttle = response_limit(8, 16);
  LogCapture logs("info");
  const auto r = response(200, "OK", {{"Content-Length", "20000"}}, std::string(20000, 'x'));
  ASSERT_TRUE(whole(r));
  ASSERT_EQ(stream.writes.size(), 6u);
  EXPECT_EQ(stream.all().substr(0, 42), "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n");
  std::vector<std::size_t> pieces;
  for (std::size_t i = 3; i < stream.writes.size(); ++i) pieces.push_back(stream.writes[i].bytes.size());
  EXPECT_EQ(pieces, (std::vector<std::size_t>{8192, 8192, 3616}));
  // The head fits in the full bucket; every body piece waits for its tokens.
  const auto start = stream.writes.front().at;
  EXPECT_EQ(stream.writes[2].at, start);
  auto previous = start;
  for (std::size_t i = 3; i < stream.writes.size(); ++i) {
    EXPECT_GT(stream.writes[i].at, previous);
    previous = stream.writes[i].at;
  }
  const auto total = stream.writes.back().at - start;
  // 20042 bytes at 1000 a second, less the 2000 the full bucket let through.
  EXPECT_GE(total, 18s);
  EXPECT_LE(total, 19s);
  EXPECT_EQ(logs.messages("vantrel_protocols::engines::http1::helper"),
            (std::vector<std::string>{"响应限速配置 Some(ThrottleConfig { request_kbps: None, request_burst_kbps: "
                                      "None, response_kbps: Some(8), response_burst_kbps: Some(16) })"}));
}

TEST(EffectiveThrottleConfigTest, RuleOverPresets) {
  struct Case {
    std::string name;
    std::optional<ThrottleConfig> rule;
    RateLimitStoreConfig presets;
    std::optional<ThrottleConfig> effective;
  };
  ThrottleConfig both;
  both.request_kbps = 50;
  both.response_kbps = 8;
  both.response_burst_kbps = 16;
  ThrottleConfig raised = response_limit(8, 100);
  const Case cases[] = {
      {"nothing", std::nullopt, {}, std::nullopt},
      {"rule alone", response_limit(8), {}, response_limit(8)},
      {"zero presets count as none", response_limit(8), {SpeedLimitConfig{0, 5}, SpeedLimitConfig{0, std::nullopt}},
       response_limit(8)},
      {"presets alone, burst at least the rate", std::nullopt, {std::nullopt, SpeedLimitConfig{100, 20}},
       response_limit(100, 100)},
      {"rule wins its direction, presets fill the other", response_limit(8, 16), {SpeedLimitConfig{50, 0},
       SpeedLimitConfig{100, 200}}, both},
      {"the rule's rate with the presets' burst", response_limit(8), {std::nullopt, SpeedLimitConfig{50, 100}}, raised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_throttle_config(c.rule, c.presets), c.effective);
  }
}

}  // namespace
}  // namespace vantrel::protocols::http1
