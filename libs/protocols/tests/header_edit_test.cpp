// Header-map edits, the header lists of breakpoints and Set-Cookie expansion.
#include "protocols/engines/http1/header_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::protocols::http1 {
namespace {

using rules::HeaderEntry;

TEST(SetHeaderTest, ReplacesEveryCaseVariantInPlaceOfTheFirst) {
  HeaderMap h{{"Host", "h"}, {"X-A", "1"}, {"Accept", "*/*"}, {"x-a", "2"}};
  set_header(h, "x-a", "3");
  EXPECT_EQ(h, (HeaderMap{{"Host", "h"}, {"x-a", "3"}, {"Accept", "*/*"}}));

  set_header(h, "X-New", "v");
  EXPECT_EQ(*std::next(h.begin(), 3), (std::pair<std::string, std::string>{"X-New", "v"}));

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

}  // namespace
}  // namespace vantrel::protocols::http1
