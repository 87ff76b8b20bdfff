// The request head as it goes upstream: its bytes, the cookies written back
// one per line, repeated fields as the lines they came as, and the refusal of
// anything that would end a line early.
#include <gtest/gtest.h>

#include "protocols/engines/http1/request_head_writer.hpp"

#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/upstream_request.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::ProxyError;

Http1Request request(HeaderMap headers, std::string method = "GET", std::string target = "/p?q") {
  Http1Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.minor_version = 0;  // written as HTTP/1.1 whatever it arrived as
  r.headers = std::move(headers);
  return r;
}

TEST(WriteRequestHeadTest, LinesInMapOrderAndOneLinePerCookie) {
  std::string out = "kept:";
  auto r = request({{"Host", "a.test"}, {"Set-Cookie", "a=1\nb=2"}, {"Accept", "x, y"}, {"Empty", ""}});
  ASSERT_TRUE(write_request_head(r, out));
  EXPECT_EQ(out,
            "kept:GET /p?q HTTP/1.1\r\nHost: a.test\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nAccept: x, y\r\n"
            "Empty: \r\n\r\n");
}

// Fields merged as the head reader merges them: repeats go on as their own
// lines, in their places, with their names' letter case, as long as no rule
// edits them; an edit replaces all lines of its name.
TEST(WriteRequestHeadTest, RepeatedFieldsGoOnAsTheLinesTheyCameAs) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"Host", "a.test"}, {"X-Dup", "one"},  {"X-Other", "a"},  {"x-dup", "two"},
      {"X-Dup", "three"}, {"Cookie", "c=1"}, {"Cookie", "d=2"}, {"Accept", "x"},
  };
  HeaderMap read;
  for (const auto& [name, value] : lines) merge_parsed_header_into_map(read, name, value);
  struct Case {
    const char* name;
    void (*edit)(HeaderMap&);
    std::string fields;
  };
  const Case cases[] = {
      {"as read", [](HeaderMap&) {},
       "Host: a.test\r\nX-Dup: one\r\nX-Other: a\r\nx-dup: two\r\nX-Dup: three\r\nCookie: c=1\r\n"
       "Cookie: d=2\r\nAccept: x\r\n"},
      {"set", [](HeaderMap& h) { set_header(h, "X-Dup", "new"); },
       "Host: a.test\r\nX-Dup: new\r\nX-Other: a\r\nCookie: c=1\r\nCookie: d=2\r\nAccept: x\r\n"},
      {"remove", [](HeaderMap& h) { remove_header_lowercase(h, "x-dup"); },
       "Host: a.test\r\nX-Other: a\r\nCookie: c=1\r\nCookie: d=2\r\nAccept: x\r\n"},
      {"remove another", [](HeaderMap& h) { remove_header_lowercase(h, "x-other"); },
       "Host: a.test\r\nX-Dup: one\r\nx-dup: two\r\nX-Dup: three\r\nCookie: c=1\r\nCookie: d=2\r\n"
       "Accept: x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Request r = request(read);
    c.edit(r.headers);
    std::string out;
    ASSERT_TRUE(write_request_head(r, out));
    EXPECT_EQ(out, "GET /p?q HTTP/1.1\r\n" + c.fields + "\r\n");
  }
}

TEST(WriteRequestHeadTest, RefusesWhatWouldEndALineEarly) {
  struct Case {
    const char* name;
    Http1Request request;
    std::string error;
  };
  const Case cases[] = {
      {"CR LF in a value", request({{"X", "a\r\nInjected: 1"}}), "Invalid value in header X"},
      {"LF in a value", request({{"X", "a\nb"}}), "Invalid value in header X"},
      {"NUL in a value", request({{"X", std::string("a\0b", 3)}}), "Invalid value in header X"},
      {"CR in a cookie", request({{"set-cookie", "a=1\nb\r=2"}}), "Invalid value in header set-cookie"},
      {"name with a space", request({{"X Y", "1"}}), "Invalid header name: X Y"},
      {"empty name", request({{"", "1"}}), "Invalid header name: "},
      {"method with a space", request({}, "GE T"), "Invalid method: GE T"},
      {"target with CR LF", request({}, "GET", "/a\r\nX: 1"), "Invalid request target: /a\r\nX: 1"},
      {"target with a space", request({}, "GET", "/a b"), "Invalid request target: /a b"},
      {"empty target", request({}, "GET", ""), "Invalid request target: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "before";
    auto written = write_request_head(c.request, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ProxyError::invalid_http_request(c.error));
    EXPECT_EQ(out, "before");  // nothing of the head was appended
  }
}

TEST(WriteRequestHeadTest, RawUtf8TargetGoesOutAsReceived) {
  std::string out;
  ASSERT_TRUE(write_request_head(request({}, "GET", "/caf\xC3\xA9"), out));
  EXPECT_EQ(out, "GET /caf\xC3\xA9 HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace vantrel::protocols::http1
