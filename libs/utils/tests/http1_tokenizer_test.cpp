#include "utils/http1_tokenizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::utils::http1 {
namespace {

using namespace std::string_literals;

enum class Kind { Request, Response };
using Fields = std::vector<std::pair<std::string, std::string>>;

ParseResult parse(Kind kind, std::string_view bytes, Fields* fields = nullptr) {
  HeaderSlots slots;
  std::span<const Header> got;
  ParseResult r;
  if (kind == Kind::Request) {
    RequestHead head(slots);
    r = parse_request(bytes, head);
    got = head.headers();
  } else {
    ResponseHead head(slots);
    r = parse_response(bytes, head);
    got = head.headers();
  }
  if (fields) {
    fields->clear();
    for (const Header& h : got) fields->emplace_back(h.name, h.value);
  }
  return r;
}

std::string describe(const ParseResult& r) {
  switch (r.status) {
    case ParseStatus::Partial:
      return "partial";
    case ParseStatus::Complete:
      return "complete " + std::to_string(r.length);
    case ParseStatus::Error:
      break;
  }
  return std::string(r.error_text());
}

std::string many_fields(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
  return s;
}

struct Case {
  const char* rule;
  Kind kind;
  std::string input;
  std::string want;                     // "complete" (the whole input), "complete N", "partial" or an error text
  std::optional<Fields> fields = {};    // checked when given
};

const std::string kGet = "GET / HTTP/1.1\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// Every rule of the strict grammar, with the smallest input that shows it. Each
// case is also fed in every truncation: a prefix is partial until the byte that
// decides, and from there on gives the case's own result.
TEST(Http1Tokenizer, StrictRules) {
  const std::vector<Case> cases = {
      {"minimal request", Kind::Request, "GET / HTTP/1.1\r\n\r\n", "complete", Fields{}},
      {"minimal response", Kind::Response, "HTTP/1.0 204 No Content\r\n\r\n", "complete", Fields{}},
      {"leading CRLF and LF lines", Kind::Request, "\r\n\n\r\nGET / HTTP/1.1\r\nA: b\r\n\r\n", "complete",
       Fields{{"A", "b"}}},
      {"leading empty lines before a status line", Kind::Response, "\n\r\nHTTP/1.1 200 OK\r\n\r\n", "complete"},
      {"only empty lines", Kind::Request, "\r\n\r\n", "partial"},
      {"bare LF line ends", Kind::Request, "GET / HTTP/1.1\nA: b\nC: d\n\n", "complete",
       Fields{{"A", "b"}, {"C", "d"}}},
      {"mixed line ends", Kind::Response, "HTTP/1.1 200 OK\nA: b\r\n\n", "complete", Fields{{"A", "b"}}},
      {"bytes after the head are not part of it", Kind::Request, kGet + "A: b\r\n\r\nbody", "complete 24"},
      {"CR without LF in a field line", Kind::Request, kGet + "A: b\rc\r\n\r\n", "invalid new line"},
      {"CR without LF ending the head", Kind::Request, kGet + "\rX", "invalid new line"},
      {"CR without LF ending the request line", Kind::Request, "GET / HTTP/1.1\r\r\n", "invalid new line"},
      {"CR without LF among leading lines", Kind::Request, "\r\rGET / HTTP/1.1\r\n\r\n", "invalid new line"},
      {"CR without LF after a reason", Kind::Response, "HTTP/1.1 200 OK\rX", "invalid new line"},

      {"method is any token", Kind::Request, "M-SEARCH~! * HTTP/1.0\r\n\r\n", "complete"},
      {"empty method", Kind::Request, " / HTTP/1.1\r\n\r\n", "invalid token"},
      {"method with a non-token byte", Kind::Request, "GE(T / HTTP/1.1\r\n\r\n", "invalid token"},
      {"two spaces after the method", Kind::Request, "GET  / HTTP/1.1\r\n\r\n", "invalid token"},
      {"tab as separator", Kind::Request, "GET\t/ HTTP/1.1\r\n\r\n", "invalid token"},
      {"target takes visible ASCII", Kind::Request, "GET /a?b=%20&c=[d]#e HTTP/1.1\r\n\r\n", "complete"},
      {"target with a control byte", Kind::Request, "GET /a\x01 HTTP/1.1\r\n\r\n", "invalid token"},
      {"target with DEL", Kind::Request, "GET /a\x7f HTTP/1.1\r\n\r\n", "invalid token"},
      {"target with raw UTF-8", Kind::Request, "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", "complete"},
      {"request line without a version", Kind::Request, "GET /\r\n\r\n", "invalid token"},
      {"two spaces before the version", Kind::Request, "GET /  HTTP/1.1\r\n\r\n", "invalid HTTP version"},

      {"HTTP/1.0", Kind::Request, "GET / HTTP/1.0\r\n\r\n", "complete"},
      {"HTTP/1.2", Kind::Request, "GET / HTTP/1.2\r\n\r\n", "invalid HTTP version"},
      {"HTTP/2.0", Kind::Request, "GET / HTTP/2.0\r\n\r\n", "invalid HTTP version"},
      {"lower-case version", Kind::Request, "GET / http/1.1\r\n\r\n", "invalid HTTP version"},
      {"version with a third digit", Kind::Request, "GET / HTTP/1.10\r\n\r\n", "invalid HTTP version"},
      {"space after the version", Kind::Request, "GET / HTTP/1.1 \r\n\r\n", "invalid HTTP version"},
      {"response HTTP/1.2", Kind::Response, "HTTP/1.2 200 OK\r\n\r\n", "invalid HTTP version"},
      {"response HTTP/2.0", Kind::Response, "HTTP/2.0 200 OK\r\n\r\n", "invalid HTTP version"},
      {"status line without a status", Kind::Response, "HTTP/1.1\r\n\r\n", "invalid HTTP version"},

      {"status of two digits", Kind::Response, "HTTP/1.1 20 OK\r\n\r\n", "invalid response status"},
      {"status of four digits", Kind::Response, "HTTP/1.1 2000 OK\r\n\r\n", "invalid response status"},
      {"status of letters", Kind::Response, "HTTP/1.1 abc OK\r\n\r\n", "invalid response status"},
      {"two spaces before the status", Kind::Response, "HTTP/1.1  200 OK\r\n\r\n", "invalid response status"},
      {"no reason phrase", Kind::Response, "HTTP/1.1 200\r\n\r\n", "complete"},
      {"no reason phrase, bare LF", Kind::Response, "HTTP/1.1 200\nA: b\n\n", "complete", Fields{{"A", "b"}}},
      {"empty reason phrase", Kind::Response, "HTTP/1.1 200 \r\n\r\n", "complete"},
      {"reason with tabs, spaces and obs-text", Kind::Response, "HTTP/1.1 404 Not\t F\xc3\xb6und \r\n\r\n", "complete"},
      {"reason with a control byte", Kind::Response, "HTTP/1.1 200 O\x01K\r\n\r\n", "invalid response status"},

      {"values trimmed of SP and HTAB", Kind::Request, kGet + "A: \t b c \t\r\nB:x\r\n\r\n", "complete",
       Fields{{"A", "b c"}, {"B", "x"}}},
      {"tabs inside a value", Kind::Request, kGet + "A: b\tc\r\n\r\n", "complete", Fields{{"A", "b\tc"}}},
      {"empty value", Kind::Request, kGet + "A:\r\nB: \t \r\n\r\n", "complete", Fields{{"A", ""}, {"B", ""}}},
      {"bytes >= 0x80 in a value", Kind::Request, kGet + "A: caf\xc3\xa9 \xff\r\n\r\n", "complete",
       Fields{{"A", "caf\xc3\xa9 \xff"}}},
      {"name and value as sent", Kind::Request, kGet + "x-Token_1.A~: a:b, \"c\"\r\n\r\n", "complete",
       Fields{{"x-Token_1.A~", "a:b, \"c\""}}},
      {"repeated fields stay apart", Kind::Request, kGet + "A: 1\r\nA: 2\r\n\r\n", "complete",
       Fields{{"A", "1"}, {"A", "2"}}},
      {"control byte in a value", Kind::Request, kGet + "A: b\x01\r\n\r\n", "invalid header value"},
      {"DEL in a value", Kind::Request, kGet + "A: b\x7f\r\n\r\n", "invalid header value"},
      {"NUL in a response value", Kind::Response, kOk + "A: b\0c\r\n\r\n"s, "invalid header value"},
      {"byte >= 0x80 in a name", Kind::Request, kGet + "Caf\xc3\xa9: b\r\n\r\n", "invalid header name"},
      {"space before the colon", Kind::Request, kGet + "Host : a\r\n\r\n", "invalid header name"},
      {"tab before the colon", Kind::Response, kOk + "Host\t: a\r\n\r\n", "invalid header name"},
      {"empty name", Kind::Request, kGet + ": a\r\n\r\n", "invalid header name"},
      {"line without a colon", Kind::Request, kGet + "Host\r\n\r\n", "invalid header name"},
      {"folded line with SP", Kind::Request, kGet + "A: b\r\n c\r\n\r\n", "invalid header name"},
      {"folded line with HTAB", Kind::Response, kOk + "A: b\r\n\tc\r\n\r\n", "invalid header name"},
      {"first field line folded", Kind::Request, kGet + " A: b\r\n\r\n", "invalid header name"},

      {"64 fields", Kind::Request, kGet + many_fields(64) + "\r\n", "complete"},
      {"65 fields", Kind::Request, kGet + many_fields(65) + "\r\n", "too many headers"},
      {"65 response fields", Kind::Response, kOk + many_fields(65) + "\r\n", "too many headers"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string want = c.want == "complete" ? "complete " + std::to_string(c.input.size()) : c.want;
    Fields fields;
    const ParseResult whole = parse(c.kind, c.input, &fields);
    EXPECT_EQ(describe(whole), want);
    if (c.fields) {
      EXPECT_EQ(fields, *c.fields);
    }

    bool decided = false;
    for (std::size_t n = 0; n < c.input.size(); ++n) {
      const ParseResult r = parse(c.kind, std::string_view(c.input).substr(0, n));
      if (!decided && r.is_partial()) continue;
      decided = true;
      ASSERT_EQ(r, whole) << "prefix of " << n << " bytes";
    }
  }
}

// What each byte value does in each place of a head.
TEST(Http1Tokenizer, ByteClasses) {
  const std::string_view tchars = "!#$%&'*+-.^_`|~";
  for (int i = 0; i < 256; ++i) {
    const char b = char(i);
    const bool alnum = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
    const bool tchar = alnum || (i != 0 && tchars.find(b) != std::string_view::npos);
    const bool vchar = i >= 0x21 && i <= 0x7E;
    const bool target_byte = vchar || i >= 0x80;
    const bool value = vchar || i == ' ' || i == '\t' || i >= 0x80;
    SCOPED_TRACE(i);

    auto accepted = [](Kind kind, const std::string& s, Fields* f = nullptr) {
      return parse(kind, s, f) == ParseResult::complete(s.size());
    };
    EXPECT_EQ(accepted(Kind::Request, "G" + std::string(1, b) + "T / HTTP/1.1\r\n\r\n"), tchar);
    EXPECT_EQ(accepted(Kind::Request, "GET /" + std::string(1, b) + "a HTTP/1.1\r\n\r\n"), target_byte);
    EXPECT_EQ(accepted(Kind::Request, kGet + std::string(1, b) + "X: v\r\n\r\n"), tchar);
    EXPECT_EQ(accepted(Kind::Response, "HTTP/1.1 2" + std::string(1, b) + "0 OK\r\n\r\n"), i >= '0' && i <= '9');
    EXPECT_EQ(accepted(Kind::Response, "HTTP/1.1 200 O" + std::string(1, b) + "K\r\n\r\n"), value);

    Fields f;
    const std::string v = "a" + std::string(1, b) + "b";
    ASSERT_EQ(accepted(Kind::Request, kGet + "X: " + v + "\r\n\r\n", &f), value);
    if (value) {
      EXPECT_EQ(f, (Fields{{"X", v}}));
    }
    // Long enough for the vector scan, with the byte at every lane.
    for (std::size_t at = 0; at < 40; ++at) {
      std::string longv(48, 'x');
      longv[at + 4] = b;
      ASSERT_EQ(accepted(Kind::Request, kGet + "X: " + longv + "\r\nY: z\r\n\r\n"), value) << at;
      std::string target = "/" + std::string(47, 'x');
      target[at + 4] = b;
      ASSERT_EQ(accepted(Kind::Request, "GET " + target + " HTTP/1.1\r\n\r\n"), target_byte) << at;
    }
  }
}

// A head as a browser sends it, with the first body bytes behind it.
TEST(Http1Tokenizer, BrowserRequest) {
  const std::string head =
      "POST /api/v2/search?q=proxy&lang=en HTTP/1.1\r\n"
      "Host: example.test:8443\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 13\r\n"
      "Cookie: sid=a1b2c3; theme=dark\r\n"
      "sec-ch-ua: \"Chromium\";v=\"126\", \"Not.A/Brand\";v=\"24\"\r\n"
      "Connection: keep-alive\r\n"
      "\r\n";
  const std::string bytes = head + "{\"q\":\"proxy\"}GET /next";
  HeaderSlots slots;
  RequestHead out(slots);
  ASSERT_EQ(parse_request(bytes, out), ParseResult::complete(head.size()));
  EXPECT_EQ(out.method, "POST");
  EXPECT_EQ(out.target, "/api/v2/search?q=proxy&lang=en");
  EXPECT_EQ(out.version, 1);
  ASSERT_EQ(out.headers().size(), 9u);
  EXPECT_EQ(out.headers()[0].name, "Host");
  EXPECT_EQ(out.headers()[0].value, "example.test:8443");
  EXPECT_EQ(out.headers()[7].name, "sec-ch-ua");
  EXPECT_EQ(out.headers()[7].value, "\"Chromium\";v=\"126\", \"Not.A/Brand\";v=\"24\"");
  EXPECT_EQ(out.headers()[8].value, "keep-alive");
  // Views into the caller's bytes, not copies.
  const char* first = bytes.data();
  for (const Header& h : out.headers()) {
    EXPECT_GE(h.name.data(), first);
    EXPECT_LE(h.value.data() + h.value.size(), first + head.size());
  }
  EXPECT_EQ(out.method.data(), first);
}

TEST(Http1Tokenizer, ResponseLine) {
  HeaderSlots slots;
  ResponseHead out(slots);
  const std::string bytes = "HTTP/1.0 302 Found Elsewhere\r\nLocation: /x\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n";
  ASSERT_TRUE(parse_response(bytes, out).is_complete());
  EXPECT_EQ(out.version, 0);
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.reason, "Found Elsewhere");
  ASSERT_EQ(out.headers().size(), 3u);
  EXPECT_EQ(out.headers()[2].value, "b=2");

  ASSERT_TRUE(parse_response("HTTP/1.1 000\r\n\r\n", out).is_complete());
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.reason, "");
  ASSERT_TRUE(parse_response("HTTP/1.1 999 \r\n\r\n", out).is_complete());
  EXPECT_EQ(out.status, 999);
}

// The caller's slots set the limit; a reused head is filled afresh.
TEST(Http1Tokenizer, SlotsBelongToTheCaller) {
  std::array<Header, 2> slots;
  RequestHead out(slots);
  EXPECT_EQ(parse_request(kGet + "A: 1\r\nB: 2\r\n\r\n", out), ParseResult::complete(kGet.size() + 14));
  EXPECT_EQ(out.header_count, 2u);
  EXPECT_EQ(parse_request(kGet + "A: 1\r\nB: 2\r\nC", out), ParseResult::failed(ParseError::TooManyHeaders));
  EXPECT_EQ(parse_request(kGet + "\r\n", out), ParseResult::complete(kGet.size() + 2));
  EXPECT_TRUE(out.headers().empty());

  RequestHead none(std::span<Header>{});
  EXPECT_EQ(parse_request(kGet + "\r\n", none), ParseResult::complete(kGet.size() + 2));
  EXPECT_EQ(parse_request(kGet + "A", none).error_text(), "too many headers");
}

}  // namespace
// The trailer section of a chunked body: fields and the empty line, no first line.
TEST(Http1Tokenizer, FieldsAlone) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    ParseStatus status;
    std::size_t count;
  };
  const Case cases[] = {
      {"empty section", "\r\n", ParseStatus::Complete, 0},
      {"two fields", "A: 1\r\nB:2\r\n\r\nafter", ParseStatus::Complete, 2},
      {"not ended yet", "A: 1\r\n", ParseStatus::Partial, 1},
      {"folded line", "A: 1\r\n 2\r\n\r\n", ParseStatus::Error, 1},
      {"no colon", "A\r\n\r\n", ParseStatus::Error, 0},
      {"control byte", "A: \x01\r\n\r\n", ParseStatus::Error, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderSlots slots;
    std::size_t count = 0;
    const ParseResult r = parse_fields(c.bytes, slots, count);
    EXPECT_EQ(r.status, c.status);
    if (r.is_complete()) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(c.bytes.substr(r.length), c.bytes.ends_with("after") ? "after" : "");
    }
  }
}

TEST(Http1Tokenizer, FieldValidityForWriters) {
  EXPECT_TRUE(is_valid_field_value(""));
  EXPECT_TRUE(is_valid_field_value("a\tb caf\xc3\xa9"));
  for (const std::string_view bad : {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_field_value(bad)) << bad.size();
  }
  EXPECT_TRUE(is_valid_field_name("X-Token_1"));
  EXPECT_FALSE(is_valid_field_name(""));
  EXPECT_FALSE(is_valid_field_name("X Y"));
  EXPECT_FALSE(is_valid_field_name("X:"));
}

}  // namespace vantrel::utils::http1
