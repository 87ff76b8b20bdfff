// Preparing requests for the destination, the WebSocket tests, and the framing
// of responses written whole.
#include <gtest/gtest.h>

#include <string>

#include "protocols/engines/http1/upstream_request.hpp"

namespace vantrel::protocols::http1 {
namespace {

Http1Request get_request(std::string target, HeaderMap headers) {
  Http1Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

// As the head reader leaves it: the framing decided from the fields.
Http1Request prepared(HeaderMap headers, std::string target = "/") {
  auto r = get_request(std::move(target), std::move(headers));
  r.framing = request_framing(r.headers).value_or(BodyFraming::none());
  prepare_request_for_upstream(r);
  return r;
}

TEST(SplitAbsoluteUrlTest, Cases) {
  struct Case {
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"http://example.com:8080/a/b?x=1#frag", "/a/b?x=1"},
      {"https://user:pw@example.com", "/"},
      {"http://example.com/p?", "/p?"},
      {"http://example.com/a/../b/./c", "/b/c"},
      {"http://example.com/a b", "/a%20b"},
      {"HTTP://example.com/p", "HTTP://example.com/p"},
      {"/origin?q", "/origin?q"},
      {"*", "*"},
      {"http://exa mple.com/p", "http://exa mple.com/p"},  // does not parse: passed on
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(split_absolute_url(c.target), c.expected) << c.target;
}

TEST(PrepareRequestTest, TargetBecomesOriginForm) {
  EXPECT_EQ(prepared({}, "http://h/a?b=1#f").target, "/a?b=1");
  EXPECT_EQ(prepared({}, "").target, "/");
  EXPECT_EQ(prepared({}, "*").target, "*");
}

TEST(PrepareRequestTest, HopByHopFields) {
  struct Case {
    const char* name;
    HeaderMap in;
    HeaderMap out;
  };
  const Case cases[] = {
      {"proxy fields never go on",
       {{"Host", "h"}, {"Proxy-Authorization", "Basic eA=="}, {"proxy-connection", "keep-alive"},
        {"Proxy-Authenticate", "x"}},
       {{"Host", "h"}}},
      {"listed names go, Connection stays",
       {{"Connection", "close, X-Trace"}, {"x-trace", "1"}, {"X-Keep", "2"}},
       {{"Connection", "close, X-Trace"}, {"X-Keep", "2"}}},
      {"keep-alive listed and fixed",
       {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"Trailer", "X"}, {"Upgrade", "h2c"}},
       {{"Connection", "keep-alive"}}},
      {"gzip, chunked kept whole",
       {{"Transfer-Encoding", "gzip, chunked"}},
       {{"Transfer-Encoding", "gzip, chunked"}}},
      {"gzip alone goes", {{"Transfer-Encoding", "gzip"}, {"Content-Length", "3"}}, {{"Content-Length", "3"}}},
      {"TE trailers stays", {{"TE", "trailers"}}, {{"TE", "trailers"}}},
      {"TE with other codings goes", {{"TE", "trailers, deflate"}, {"te", "gzip"}}, {}},
      {"TE listed in Connection goes", {{"Connection", "TE"}, {"TE", "trailers"}}, {{"Connection", "TE"}}},
      {"Connection listing itself", {{"Connection", "connection, x"}, {"X", "1"}, {"Y", "2"}}, {{"Y", "2"}}},
      {"no Connection field", {{"Host", "h"}, {"Accept", "*/*"}}, {{"Host", "h"}, {"Accept", "*/*"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(prepared(c.in).headers, c.out) << c.name;
}

TEST(PrepareRequestTest, ChunkedWithContentLengthLosesTheLength) {
  // Framed both ways: the destination must read it the one way we forward it.
  auto r = prepared({{"Host", "h"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}, {"content-length", "5"}});
  EXPECT_EQ(r.headers, (HeaderMap{{"Host", "h"}, {"Transfer-Encoding", "chunked"}}));
}

TEST(PrepareRequestTest, FieldsFollowTheFramingTheBodyIsRelayedBy) {
  // Decided when the head was read, not asked of the fields again.
  auto r = get_request("/", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}});
  r.framing = BodyFraming::chunked();
  prepare_request_for_upstream(r);
  EXPECT_EQ(r.headers, (HeaderMap{{"Transfer-Encoding", "chunked"}}));

  // A body a rule set goes with its own length.
  auto replaced = get_request("/", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}});
  replaced.framing = BodyFraming::chunked();
  replaced.body = Body{'o', 'k'};
  prepare_request_for_upstream(replaced);
  EXPECT_EQ(replaced.headers, (HeaderMap{{"Content-Length", "2"}}));
}

TEST(PrepareRequestTest, AnAbsoluteTargetDecidesTheHost) {
  struct Case {
    const char* target;
    HeaderMap in;
    HeaderMap out;
  };
  const Case cases[] = {
      {"http://origin.test/p", {{"Host", "elsewhere.test"}, {"Accept", "*/*"}},
       {{"Host", "origin.test"}, {"Accept", "*/*"}}},
      {"http://origin.test:8080/p", {{"host", "a"}}, {{"host", "origin.test:8080"}}},
      {"http://user:pw@origin.test:80/", {}, {{"Host", "origin.test:80"}}},
      {"/p", {{"Host", "kept.test"}}, {{"Host", "kept.test"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(prepared(c.in, c.target).headers, c.out) << c.target;
}

TEST(PrepareRequestTest, ConnectionCannotStripFramingFields) {
  auto chunked = prepared({{"Connection", "Transfer-Encoding"}, {"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(chunked.headers, (HeaderMap{{"Connection", "Transfer-Encoding"}, {"Transfer-Encoding", "chunked"}}));
  auto sized = prepared({{"Connection", "close, content-length"}, {"Content-Length", "4"}});
  EXPECT_EQ(sized.headers, (HeaderMap{{"Connection", "close, content-length"}, {"Content-Length", "4"}}));
}

TEST(PrepareRequestTest, WebSocketHandshakeKeepsItsFields) {
  const HeaderMap ws{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}, {"Keep-Alive", "x"},
                     {"Sec-WebSocket-Key", "k"}, {"Proxy-Authorization", "p"}};
  EXPECT_EQ(prepared(ws).headers, (HeaderMap{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"},
                                             {"Keep-Alive", "x"}, {"Sec-WebSocket-Key", "k"}}));
  const HeaderMap h2c{{"Connection", "Upgrade"}, {"Upgrade", "websocket, h2c"}};
  EXPECT_EQ(prepared(h2c).headers, (HeaderMap{{"Connection", "Upgrade"}}));
}

TEST(WebSocketTest, RequestAndResponse) {
  struct Case {
    HeaderMap headers;
    bool expected;
  };
  const Case cases[] = {
      {{{"connection", " upgrade "}, {"upgrade", "WebSocket"}}, true},
      {{{"Connection", "keep-alive,Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"Connection", "Upgrade"}, {"Upgrade", " websocket"}}, false},
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket, h2c"}}, false},
      {{{"Connection", "upgraded"}, {"Upgrade", "websocket"}}, false},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Connection", "Upgrade"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_websocket_upgrade_request(get_request("/", c.headers)), c.expected) << testing::PrintToString(c.headers);
  }

  Http1Response r;
  r.status_code = 101;
  r.headers = {{"Upgrade", "WebSocket"}};
  EXPECT_TRUE(is_websocket_upgrade_response(r));
  r.status_code = 200;
  EXPECT_FALSE(is_websocket_upgrade_response(r));
}

TEST(FixResponseFramingTest, Cases) {
  struct Case {
    const char* name;
    HeaderMap in;
    std::optional<Body> body;
    HeaderMap out;
  };
  const Case cases[] = {
      {"empty present body", {{"Transfer-Encoding", "chunked"}}, Body{}, {{"Content-Length", "0"}}},
      {"present body gets its length",
       {{"content-length", "99"}, {"X", "1"}, {"transfer-encoding", "gzip"}},
       Body{'a', 'b', 'c'},
       {{"X", "1"}, {"Content-Length", "3"}}},
      {"no body, no coding: untouched", {{"Content-Length", "42"}}, std::nullopt, {{"Content-Length", "42"}}},
      {"no body, coding goes, length added", {{"Transfer-Encoding", "chunked"}}, std::nullopt,
       {{"Content-Length", "0"}}},
      {"no body, other coding: length kept", {{"Transfer-Encoding", "gzip"}, {"Content-Length", "42"}},
       std::nullopt, {{"Content-Length", "42"}}},
      // Framed both ways: the length beside a chunked coding is not trusted.
      {"no body, chunked and length", {{"Content-Length", "42"}, {"Transfer-Encoding", "chunked"}}, std::nullopt,
       {{"Content-Length", "0"}}},
  };
  for (const auto& c : cases) {
    Http1Response r;
    r.headers = c.in;
    r.body = c.body;
    fix_response_framing_headers(r);
    EXPECT_EQ(r.headers, c.out) << c.name;
  }
}

TEST(RemoversTest, NamesMatchByAsciiCaseOrByUnicodeLowering) {
  HeaderMap h{{"TE", "1"}, {"te", "2"}, {"Tee", "3"}, {"Content-Length", "4"}, {"Transfer-Encoding", "5"}};
  remove_te_header(h);
  EXPECT_EQ(h, (HeaderMap{{"Tee", "3"}, {"Content-Length", "4"}, {"Transfer-Encoding", "5"}}));
  remove_body_framing_headers(h);
  EXPECT_EQ(h, (HeaderMap{{"Tee", "3"}}));

  HeaderMap listed{{"A", "1"}, {"b", "2"}, {"C", "3"}};
  const std::string names[] = {"a", "B"};
  remove_listed_headers(listed, names);
  EXPECT_EQ(listed, (HeaderMap{{"C", "3"}}));

  // Given lower-cased; KELVIN SIGN lowers to 'k'. A name given in capitals
  // matches nothing.
  HeaderMap lower{{"\xE2\x84\xAA" "eep", "1"}, {"KEEP", "2"}, {"keeper", "3"}};
  remove_header_lowercase(lower, "KEEP");
  EXPECT_EQ(lower.size(), 3u);
  remove_header_lowercase(lower, "keep");
  EXPECT_EQ(lower, (HeaderMap{{"keeper", "3"}}));
}

}  // namespace
}  // namespace vantrel::protocols::http1
