// Header-map edits, the header lists of breakpoints, Set-Cookie expansion, body
// previews and the request snapshot.
#include <gtest/gtest.h>

#include "support/bytes.hpp"

#include <string>
#include <vector>

#include "protocols/engines/http1/helper.hpp"

namespace vantrel::protocols::http1 {
namespace {

using rules::BodyPreviewKind;
using rules::HeaderEntry;

using testing_support::bytes;

TEST(SetHeaderTest, ReplacesEveryCaseVariantInPlaceOfTheFirst) {
  HeaderMap h{{"Host", "h"}, {"X-A", "1"}, {"Accept", "*/*"}, {"x-a", "2"}};
  set_header(h, "x-a", "3");
  EXPECT_EQ(h, (HeaderMap{{"Host", "h"}, {"x-a", "3"}, {"Accept", "*/*"}}));

  set_header(h, "X-New", "v");
  EXPECT_EQ(h.back(), (std::pair<std::string, std::string>{"X-New", "v"}));

  // Full Unicode lower-casing: KELVIN SIGN + "eep" is "keep".
  HeaderMap k{{"\xE2\x84\xAA" "eep", "1"}, {"Other", "2"}};
  set_header(k, "KEEP", "3");
  EXPECT_EQ(k, (HeaderMap{{"KEEP", "3"}, {"Other", "2"}}));
}

TEST(RenameHeaderTest, Cases) {
  HeaderMap none{{"X-A", "1"}};
  rename_header(none, "X-Foo", "X-Bar");
  EXPECT_EQ(none, (HeaderMap{{"X-A", "1"}}));

  HeaderMap h{{"A", "a"}, {"x-foo", "1"}, {"B", "b"}};
  rename_header(h, "X-Foo", "X-Bar");
  EXPECT_EQ(h, (HeaderMap{{"A", "a"}, {"X-Bar", "1"}, {"B", "b"}}));

  // An existing field of the new name (any case) is replaced; only the first
  // spelling of the old name moves.
  HeaderMap m{{"x-bar", "old"}, {"X-Foo", "1"}, {"x-foo", "2"}};
  rename_header(m, "x-foo", "X-Bar");
  EXPECT_EQ(m, (HeaderMap{{"X-Bar", "1"}, {"x-foo", "2"}}));

  // Renaming to a case variant of itself.
  HeaderMap c{{"content-type", "t"}};
  rename_header(c, "CONTENT-TYPE", "Content-Type");
  EXPECT_EQ(c, (HeaderMap{{"Content-Type", "t"}}));
}

TEST(HeaderEntriesTest, RequestEntriesToMapSkipBlankNamesAndLaterWins) {
  const std::vector<HeaderEntry> entries{{"X-A", "1"}, {"X-A", "2"}, {" \t\xE3\x80\x80", "3"}, {" Pad ", "4"}};
  EXPECT_EQ(request_headers_to_map(entries), (HeaderMap{{"X-A", "2"}, {" Pad ", "4"}}));
}

TEST(HeaderEntriesTest, ResponseEntriesSplitCookiesFromTheMap) {
  const std::vector<HeaderEntry> entries{
      {"Set-Cookie", "a=1"}, {"  set-cookie ", "b=2"}, {"Content-Type", "text/plain"}, {"", "x"}};
  const auto [map, cookies] = response_headers_to_map(entries);
  EXPECT_EQ(map, (HeaderMap{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(HeaderEntriesTest, CollectResponseEntriesAppendsCookiesInOrder) {
  Http1Response r;
  r.headers = {{"Content-Type", "text/html"}, {"X-A", "1"}};
  r.set_cookies = {"a=1", "b=2"};
  EXPECT_EQ(collect_response_header_entries(r),
            (std::vector<HeaderEntry>{
                {"Content-Type", "text/html"}, {"X-A", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
  EXPECT_EQ(collect_header_entries(r.headers), (std::vector<HeaderEntry>{{"Content-Type", "text/html"}, {"X-A", "1"}}));
}

TEST(SetCookieValuesTest, ListThenMapEntriesSplitAndTrimmed) {
  Http1Response r;
  r.set_cookies = {"  a=1 ", " \t "};
  r.headers = {{"set-cookie", "b=2\n\nc=3\r"}, {"X-Other", "z"}, {"SET-COOKIE", " d=4 "}};
  EXPECT_EQ(collect_set_cookie_values(r), (std::vector<std::string>{"a=1", "b=2", "c=3", "d=4"}));
}

TEST(BodyStorageTest, OnlyANonEmptyBodyIsKept) {
  EXPECT_EQ(to_body_storage(std::nullopt), core::BodyStorage(core::body_storage::None{}));
  EXPECT_EQ(to_body_storage(Body{}), core::BodyStorage(core::body_storage::None{}));
  EXPECT_EQ(to_body_storage(bytes("ab")), core::BodyStorage(core::body_storage::Memory{bytes("ab")}));
}

TEST(BodyPreviewTest, Classification) {
  const std::string long_json = "{\"k\":\"" + std::string(4089, 'a') + "\xC3\xA9\"}";  // é across byte 4096
  std::string late_invalid(5000, 'a');
  late_invalid[4500] = '\xFF';
  const std::string five_controls = std::string(95, 'a') + std::string(5, '\x01');
  const std::string six_controls = std::string(94, 'a') + std::string(6, '\x01');
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    BodyPreviewKind kind;
  };
  const Case cases[] = {
      {"plain text", std::nullopt, "hello", BodyPreviewKind::Text},
      {"zero byte at end", std::nullopt, std::string("hello\0", 6), BodyPreviewKind::Binary},
      {"octet-stream type decides", "application/octet-stream", "readable", BodyPreviewKind::Binary},
      {"svg: text hint cancels media prefix", "image/svg+xml", "<svg/>", BodyPreviewKind::Text},
      {"font", "font/woff2", "wOF2", BodyPreviewKind::Binary},
      {"bare font/", "font/", "x", BodyPreviewKind::Binary},
      {"json", "Application/JSON; charset=UTF-8", "{\"a\":1}", BodyPreviewKind::Text},
      {"json cut at 4096", "application/json", long_json, BodyPreviewKind::Binary},
      {"5 percent controls", std::nullopt, five_controls, BodyPreviewKind::Text},
      {"6 percent controls", std::nullopt, six_controls, BodyPreviewKind::Binary},
      {"whitespace controls never count", std::nullopt, "\t\n\r\t\n\r\t\n\r", BodyPreviewKind::Text},
      {"C1 control", std::nullopt, "a\xC2\x85", BodyPreviewKind::Binary},
      {"invalid past the sniffed prefix", std::nullopt, late_invalid, BodyPreviewKind::Binary},
      {"parameters only", ";charset=utf-8", "text", BodyPreviewKind::Text},
  };
  for (const auto& c : cases) {
    std::vector<HeaderEntry> headers{{"Accept", "*/*"}};
    if (c.content_type) headers.push_back({"content-type", *c.content_type});
    const Body body = bytes(c.body);
    const auto p = build_body_preview(headers, std::span<const std::uint8_t>(body));
    EXPECT_EQ(p.body_kind, c.kind) << c.name;
    EXPECT_EQ(p.body_size, c.body.size()) << c.name;
    if (c.kind == BodyPreviewKind::Text) {
      EXPECT_EQ(p.body_text, c.body) << c.name;
      EXPECT_EQ(p.body_base64, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(p.body_text, std::nullopt) << c.name;
      EXPECT_TRUE(p.body_base64.has_value()) << c.name;
    }
  }
}

TEST(BodyPreviewTest, ContentTypeAndMissingOrEmptyBodies) {
  const std::vector<HeaderEntry> headers{
      {"CONTENT-TYPE", " Text/HTML ; charset=x"}, {"Content-Type", "application/json"}};
  const auto none = build_body_preview(headers, std::nullopt);
  EXPECT_EQ(none, (BodyPreview{std::nullopt, "text/html", std::nullopt, std::nullopt, BodyPreviewKind::Unknown}));

  const Body empty;
  EXPECT_EQ(build_body_preview(headers, std::span<const std::uint8_t>(empty)),
            (BodyPreview{0, "text/html", "", std::nullopt, BodyPreviewKind::Empty}));

  // A blank value is kept as it is; a value of parameters only gives "".
  EXPECT_EQ(build_body_preview(std::vector<HeaderEntry>{{"content-type", "  "}}, std::nullopt).content_type, "  ");
  EXPECT_EQ(build_body_preview(std::vector<HeaderEntry>{{"content-type", "; a=b"}}, std::nullopt).content_type, "");

  const Body bin = {0x00, 0xFF, 0x10};
  EXPECT_EQ(build_body_preview({}, std::span<const std::uint8_t>(bin)).body_base64, "AP8Q");
}

TEST(RequestSnapshotTest, CopiesRequestAndPreview) {
  Http1Request r;
  r.method = "POST";
  r.target = "/x";
  r.headers = {{"Host", "example.com"}, {"Content-Type", "application/json"}};
  r.body = bytes("{\"a\":1}");
  const auto s = build_request_snapshot(r, "http://example.com/x");
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.url, "http://example.com/x");
  EXPECT_EQ(s.headers, (std::vector<HeaderEntry>{{"Host", "example.com"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(s.body_kind, BodyPreviewKind::Text);
  EXPECT_EQ(s.body_size, 7u);
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_EQ(s.body_text, "{\"a\":1}");
  EXPECT_EQ(s.body, s.body_text);
  EXPECT_EQ(s.body_base64, std::nullopt);

  r.body.reset();
  const auto u = build_request_snapshot(r, "u");
  EXPECT_EQ(u.body_kind, BodyPreviewKind::Unknown);
  EXPECT_EQ(u.body_size, std::nullopt);
  EXPECT_EQ(u.body, std::nullopt);
  EXPECT_EQ(u.content_type, "application/json");
}

}  // namespace
}  // namespace vantrel::protocols::http1
