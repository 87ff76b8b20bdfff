#include "utils/url.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::utils {
namespace {

using K = UrlErrorKind;

// One parse: the input, an optional base, and either the serialisation or the
// error it must give.
struct Case {
  std::string_view input;
  std::optional<std::string_view> base;
  std::optional<std::string_view> href;
  UrlErrorKind error = K::Overflow;  // meaningful only when href is empty
};

Case ok(std::string_view input, std::string_view href) { return {input, std::nullopt, href}; }
Case ok_with(std::string_view base, std::string_view input, std::string_view href) { return {input, base, href}; }
Case bad(std::string_view input, UrlErrorKind error) { return {input, std::nullopt, std::nullopt, error}; }
Case bad_with(std::string_view base, std::string_view input, UrlErrorKind error) {
  return {input, base, std::nullopt, error};
}

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << c.input << " base " << c.base.value_or("(none)"));
    std::optional<Url> base;
    if (c.base) {
      auto parsed_base = Url::parse(*c.base);
      ASSERT_TRUE(parsed_base.has_value()) << parsed_base.error().text();
      base = *parsed_base;
    }
    const auto url = Url::parse(c.input, base ? &*base : nullptr);
    if (c.href) {
      ASSERT_TRUE(url.has_value()) << url.error().text();
      EXPECT_EQ(url->href(), *c.href);
      // The serialisation parses back to itself.
      const auto again = Url::parse(url->href());
      ASSERT_TRUE(again.has_value()) << again.error().text();
      EXPECT_EQ(again->href(), url->href());
    } else {
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error().kind, c.error) << url.error().text();
    }
  }
}

TEST(Url, SpecialSchemesAndDefaultPorts) {
  check_cases({
      ok("http://example.com", "http://example.com/"),
      ok("HTTP://EXAMPLE.COM/A", "http://example.com/A"),
      ok("http://example.com:80/", "http://example.com/"),
      ok("https://example.com:443/x", "https://example.com/x"),
      ok("https://example.com:80/", "https://example.com:80/"),
      ok("ws://h:80/", "ws://h/"),
      ok("wss://h:443", "wss://h/"),
      ok("ftp://h:21/", "ftp://h/"),
      ok("http://h:0080/", "http://h/"),
      ok("http://h:08080/", "http://h:8080/"),
      ok("http://h:/", "http://h/"),
      ok("http://h:65535/", "http://h:65535/"),
      ok("foo://h:80/", "foo://h:80/"),
      ok("http:example.com/a", "http://example.com/a"),
      ok("http:\\\\example.com\\a\\b", "http://example.com/a/b"),
      ok("https:/\\/\\example.com", "https://example.com/"),
      ok("  \t http://exa\nmple.com/p\r\n ", "http://example.com/p"),
      bad("http://h:65536/", K::InvalidPort),
      bad("http://h:99999999999999999999/", K::InvalidPort),
      bad("http://h:8a/", K::InvalidPort),
      bad("http://h:-1/", K::InvalidPort),
      bad("http://h: 80/", K::InvalidPort),
      bad("http://", K::EmptyHost),
      bad("http:///", K::EmptyHost),
      bad("http://user@/", K::EmptyHost),
      bad("http://:80/", K::EmptyHost),
      bad("http://?q", K::EmptyHost),
      bad("/just/a/path", K::RelativeUrlWithoutBase),
      bad("", K::RelativeUrlWithoutBase),
      bad("1http://h/", K::RelativeUrlWithoutBase),
  });
}

TEST(Url, Ipv4NumberForms) {
  check_cases({
      ok("http://0x7f.1/", "http://127.0.0.1/"),
      ok("http://2130706433/", "http://127.0.0.1/"),
      ok("http://0177.0.0.1/", "http://127.0.0.1/"),
      ok("http://127.1/", "http://127.0.0.1/"),
      ok("http://127.0.1/", "http://127.0.0.1/"),
      ok("http://0X7F.0.0.1/", "http://127.0.0.1/"),
      ok("http://4294967295/", "http://255.255.255.255/"),
      ok("http://0x/", "http://0.0.0.0/"),
      ok("http://1.2.3.4./", "http://1.2.3.4/"),
      ok("http://%31.2.3.4/", "http://1.2.3.4/"),
      ok("http://1.2.3.foo/", "http://1.2.3.foo/"),
      ok("http://0xg/", "http://0xg/"),
      ok("foo://1.2/", "foo://1.2/"),  // opaque hosts are not numbers
      bad("http://192.168.0.257/", K::InvalidIpv4Address),
      bad("http://1.2.3.4.5/", K::InvalidIpv4Address),
      bad("http://4294967296/", K::InvalidIpv4Address),
      bad("http://0x100.1/", K::InvalidIpv4Address),
      bad("http://1.2.3.09/", K::InvalidIpv4Address),
      bad("http://foo.09/", K::InvalidIpv4Address),
      bad("http://example.0x/", K::InvalidIpv4Address),
      bad("http://1..2/", K::InvalidIpv4Address),
      bad("http://99999999999999999999999999/", K::InvalidIpv4Address),
  });
}

TEST(Url, Ipv6CompressionAndEmbeddedIpv4) {
  check_cases({
      ok("http://[::1]/", "http://[::1]/"),
      ok("http://[0:0:0:0:0:0:0:1]", "http://[::1]/"),
      ok("http://[::]/", "http://[::]/"),
      ok("http://[2001:DB8::1]:8080/x", "http://[2001:db8::1]:8080/x"),
      ok("http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"),
      ok("http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"),
      ok("http://[1:0:1:0:1:0:1:0]/", "http://[1:0:1:0:1:0:1:0]/"),
      ok("http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"),
      ok("http://[0001:0002::0300]/", "http://[1:2::300]/"),
      ok("http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"),
      ok("http://[::127.0.0.1]/", "http://[::7f00:1]/"),
      ok("http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"),
      ok("foo://[::1]:5/", "foo://[::1]:5/"),
      bad("http://[::1/", K::InvalidIpv6Address),
      bad("http://[::1]x/", K::InvalidIpv6Address),
      bad("http://[]/", K::InvalidIpv6Address),
      bad("http://[1:2:3:4:5:6:7:8:9]/", K::InvalidIpv6Address),
      bad("http://[1::2::3]/", K::InvalidIpv6Address),
      bad("http://[:1]/", K::InvalidIpv6Address),
      bad("http://[1:]/", K::InvalidIpv6Address),
      bad("http://[12345::]/", K::InvalidIpv6Address),
      bad("http://[g::]/", K::InvalidIpv6Address),
      bad("http://[::1.2.3]/", K::InvalidIpv6Address),
      bad("http://[::01.2.3.4]/", K::InvalidIpv6Address),
      bad("http://[::1.2.3.256]/", K::InvalidIpv6Address),
      bad("http://[1:2:3:4:5:6:7:1.2.3.4]/", K::InvalidIpv6Address),
      bad("http://[::%31]/", K::InvalidIpv6Address),
  });
}

TEST(Url, PercentEncodeSetsPerComponent) {
  check_cases({
      // Path: spaces, quotes, angle brackets, caret, backtick and braces; "|" and "'" stay.
      ok("http://h/a b<>\"^`{}|'", "http://h/a%20b%3C%3E%22%5E%60%7B%7D|'"),
      ok("foo://h/^?^#^", "foo://h/%5E?^#^"),
      ok("foo:/^", "foo:/%5E"),
      ok("foo:^", "foo:^"),  // opaque paths keep it
      // Query: "'" only in special URLs.
      ok("http://h/?a b\"<>'`{}", "http://h/?a%20b%22%3C%3E%27`{}"),
      ok("foo://h/?a b'", "foo://h/?a%20b'"),
      // Fragment: backtick too, "#" stays.
      ok("http://h/#a b\"<>`#x", "http://h/#a%20b%22%3C%3E%60#x"),
      // Userinfo.
      ok("http://us er:pa:s;s@h/", "http://us%20er:pa%3As%3Bs@h/"),
      ok("http://a@b@c/", "http://a%40b@c/"),
      ok("http://:@h/", "http://h/"),
      ok("http://user:@h/", "http://user@h/"),
      ok("http://:pw@h/", "http://:pw@h/"),
      ok("http://@h/", "http://h/"),
      // Non-ASCII and controls, byte by byte; existing escapes are kept.
      ok("http://h/\xC3\xBC?\xC3\xBC#\xC3\xBC", "http://h/%C3%BC?%C3%BC#%C3%BC"),
      ok("http://h/\x01\x7f\xff", "http://h/%01%7F%FF"),
      ok("http://h/%41%zz%", "http://h/%41%zz%"),
      ok("http://h/a?b?c", "http://h/a?b?c"),
      // Opaque paths escape controls only; a space before "?" or "#" is kept encoded.
      ok("mailto:Joe@Example.com", "mailto:Joe@Example.com"),
      ok("javascript:alert(1) ", "javascript:alert(1)"),
      ok("data:a b", "data:a b"),
      ok("data:a ?q", "data:a%20?q"),
      ok("data:\xC3\xBC\x01x", "data:%C3%BC%01x"),
  });
}

TEST(Url, DotSegmentsAndBackslashes) {
  check_cases({
      ok("http://h/a/b/../c/./d", "http://h/a/c/d"),
      ok("http://h/a/..", "http://h/"),
      ok("http://h/a/.", "http://h/a/"),
      ok("http://h/a/%2e%2E/b", "http://h/b"),
      ok("http://h/a/.%2e", "http://h/"),
      ok("http://h/a/%2e/b", "http://h/a/b"),
      ok("http://h/../../x", "http://h/x"),
      ok("http://h/a/..b/.c", "http://h/a/..b/.c"),
      ok("http://h/a\\..\\b", "http://h/b"),
      ok("http://h/a/../?q", "http://h/?q"),
      ok("http://h//a//", "http://h//a//"),
      // Non-special URLs keep backslashes as data.
      ok("foo://h/a\\b", "foo://h/a\\b"),
      ok("foo://h/a/../b", "foo://h/b"),
      ok("foo:/a/../..", "foo:/"),
      // A host-less path starting with "//" keeps a "/." so it does not read as a host.
      ok("foo:/.//x", "foo:/.//x"),
      ok("foo:/a/..//x", "foo:/.//x"),
      ok("foo:////x", "foo:////x"),
      ok("foo://", "foo://"),
      ok("foo:/", "foo:/"),
  });
}

TEST(Url, RelativeReferencesJoinedToBase) {
  constexpr std::string_view kBase = "http://a/b/c/d;p?q";
  check_cases({
      ok_with(kBase, "g", "http://a/b/c/g"),
      ok_with(kBase, "./g", "http://a/b/c/g"),
      ok_with(kBase, "g/", "http://a/b/c/g/"),
      ok_with(kBase, "/g", "http://a/g"),
      ok_with(kBase, "//g", "http://g/"),
      ok_with(kBase, "?y", "http://a/b/c/d;p?y"),
      ok_with(kBase, "g?y", "http://a/b/c/g?y"),
      ok_with(kBase, "#s", "http://a/b/c/d;p?q#s"),
      ok_with(kBase, "g#s", "http://a/b/c/g#s"),
      ok_with(kBase, ";x", "http://a/b/c/;x"),
      ok_with(kBase, "", "http://a/b/c/d;p?q"),
      ok_with(kBase, ".", "http://a/b/c/"),
      ok_with(kBase, "..", "http://a/b/"),
      ok_with(kBase, "../g", "http://a/b/g"),
      ok_with(kBase, "../..", "http://a/"),
      ok_with(kBase, "../../../g", "http://a/g"),
      ok_with(kBase, "\\\\g\\x", "http://g/x"),
      ok_with(kBase, "/\\g", "http://g/"),
      ok_with(kBase, "http:g", "http://a/b/c/g"),
      ok_with(kBase, "https:g", "https://g/"),
      ok_with(kBase, "https://x/y", "https://x/y"),
      ok_with(kBase, " \t/x\n ", "http://a/x"),
      ok_with("http://u:p@a:8080/b#f", "c", "http://u:p@a:8080/c"),
      ok_with("http://a:8080/b", "//h2/x", "http://h2/x"),
      ok_with("foo://h/a/b", "c", "foo://h/a/c"),
      ok_with("foo://h/a/b", "//x/y", "foo://x/y"),
      ok_with("foo://h/a/b", "foo:c", "foo:c"),
      ok_with("mailto:a@b", "#f", "mailto:a@b#f"),
      bad_with("mailto:a@b", "x", K::RelativeUrlWithCannotBeABaseBase),
      bad_with(kBase, "//", K::EmptyHost),
      bad_with(kBase, "//h:x/", K::InvalidPort),
  });
}

TEST(Url, FileUrlsAndWindowsDriveLetters) {
  check_cases({
      ok("file:///C:/x", "file:///C:/x"),
      ok("file:c:\\foo\\bar", "file:///c:/foo/bar"),
      ok("file:///C|/x", "file:///C:/x"),
      ok("file://C:/x", "file:///C:/x"),
      ok("file:///C:/../..", "file:///C:/"),
      ok("file:///a/../../", "file:///"),
      ok("file://localhost/x", "file:///x"),
      ok("file://LOCALHOST/x", "file:///x"),
      ok("file://host/share", "file://host/share"),
      ok("file://ex%41mple/", "file://example/"),
      ok("file:", "file:///"),
      ok("file:/x", "file:///x"),
      ok("file:x?q#f", "file:///x?q#f"),
      ok("file:///C:/a/|/..", "file:///C:/a/"),
      ok_with("file:///C:/a/b", "/x", "file:///C:/x"),
      ok_with("file:///C:/a/b", "d", "file:///C:/a/d"),
      ok_with("file:///C:/a/b", "D|/y", "file:///D:/y"),
      ok_with("file:///C:/a/b", "D:/y", "d:/y"),  // a one-letter scheme
      ok_with("file:///C:/a/b", "/D:/y", "file:///D:/y"),
      ok_with("file:///C:/a/b", "//h/x", "file://h/x"),
      ok_with("file:///C:/a/b", "?q", "file:///C:/a/b?q"),
      ok_with("file:///C:/a/b", "..", "file:///C:/"),
      ok_with("file://h/a/b", "", "file://h/a/b"),
      bad("file://a b/", K::InvalidDomainCharacter),
  });
}

TEST(Url, InternationalDomainsToAscii) {
  const std::string long_label(70, 'a');
  const std::string long_host = "http://" + long_label + ".com/";
  check_cases({
      ok("http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/"),
      ok("http://B\xC3\x9C" "CHER.example/", "http://xn--bcher-kva.example/"),
      ok("http://b%C3%BC" "cher.example/", "http://xn--bcher-kva.example/"),
      ok("http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"),
      ok("http://\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp/", "http://xn--wgv71a119e.jp/"),
      ok("http://\xEF\xBC\xA5\xEF\xBC\xB8\xEF\xBC\xA1\xEF\xBC\xAD\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA5.com/",
         "http://example.com/"),  // full-width letters
      ok("http://a\xE3\x80\x82" "b/", "http://a.b/"),  // ideographic full stop
      ok("http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"),
      ok("http://Example.COM./", "http://example.com./"),
      ok("http://a..b/", "http://a..b/"),
      ok(long_host, long_host),  // no DNS length limits
      ok("http://\xF0\x9F\x92\xA9.la/", "http://xn--ls8h.la/"),
      bad("http://\xC2\xAD/", K::IdnaError),  // maps to nothing
      bad("http://%FF/", K::IdnaError),       // not UTF-8
      bad("http://\xFF.com/", K::IdnaError),
  });
}

TEST(Url, AsciiDomainsAreOnlyLowerCased) {
  // Without a non-ASCII code point nothing is decoded or checked, "xn--" labels
  // included: they stay as written, lower-cased.
  check_cases({
      ok("http://XN--A/", "http://xn--a/"),
      ok("http://xn--/", "http://xn--/"),
      ok("http://a.XN--1UG.example/", "http://a.xn--1ug.example/"),
      ok("http://xn--zca.xn--zca/", "http://xn--zca.xn--zca/"),
      ok("http://-x.ab--c.x-/", "http://-x.ab--c.x-/"),
      bad("http://xn--a%/", K::InvalidDomainCharacter),
  });
}

TEST(Url, NonAsciiDomainsThroughUts46) {
  const std::string long_in = "http://" + std::string(70, 'a') + ".\xC3\xBC/";
  const std::string long_out = "http://" + std::string(70, 'a') + ".xn--tda/";
  check_cases({
      // An "xn--" label beside a non-ASCII one is decoded and checked.
      ok("http://xn--zca.\xC3\x9F/", "http://xn--zca.xn--zca/"),
      bad("http://xn--a.\xC3\x9F/", K::IdnaError),         // not Punycode
      bad("http://xn--abc-.\xC3\xBC/", K::IdnaError),      // decodes to ASCII only
      bad("http://xn--xn--a-ova.\xC3\xBC/", K::IdnaError),  // decodes to another "xn--" label
      bad("http://xn--te\xC5\xA1la/", K::IdnaError),        // non-ASCII after the prefix
      // Joiners are checked in context, never dropped: ZWNJ after a virama stays.
      bad("http://a\xE2\x80\x8C" "b/", K::IdnaError),
      bad("http://a\xE2\x80\x8D" "b/", K::IdnaError),
      ok("http://\xE0\xB7\x81\xE0\xB7\x8A\xE2\x80\x8D\xE0\xB6\xBB\xE0\xB7\x93.com/",
         "http://xn--10cl1a0b660p.com/"),
      // Current mappings where ICU's data is older: U+1E9E is "\xC3\x9F", not "ss";
      // Georgian capitals map to their small letters; Hangul fillers are ignored.
      ok("http://\xE1\xBA\x9E.com/", "http://xn--zca.com/"),
      ok("http://FA\xE1\xBA\x9E.de/", "http://xn--fa-hia.de/"),
      ok("http://\xE1\x82\xBA.\xCF\x83/", "http://xn--ilj.xn--4xa/"),
      ok("http://\xF0\x9F\x95\xBC.\xEF\xBE\xA0/", "http://xn--my8h./"),
      // Forbidden code points are looked for after mapping: "<" + U+0338 is U+226E.
      ok("http://<\xCC\xB8/", "http://xn--gdh/"),
      ok("http://=\xC2\xAD\xCC\xB8/", "http://xn--1ch/"),
      bad("http://\xEF\xBC\x9C\xC3\xBC/", K::InvalidDomainCharacter),  // full-width "<"
      bad("http://\xC3\xBC\xEF\xBC\x85/", K::InvalidDomainCharacter),  // full-width "%"
      // Bidi rules apply to every label of a domain with a right-to-left label.
      bad("http://0a.\xD7\x90/", K::IdnaError),
      ok("http://a.\xD7\x90/", "http://a.xn--4db/"),
      // No DNS length limits.
      ok(long_in, long_out),
  });
}

TEST(Url, LongDomainsKeepTheBidiRule) {
  // Long names go to ICU in pieces; a right-to-left label in one piece still
  // subjects the labels of every other piece to the bidi rule.
  std::string labels;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    labels += "ab\xC3\xBC.";
    expected += "xn--ab-yka.";
  }
  const std::string rtl_first = "http://\xD7\x90." + labels + "x/";
  const auto url = Url::parse(rtl_first);
  ASSERT_TRUE(url.has_value()) << url.error().text();
  EXPECT_EQ(url->hostname(), "xn--4db." + expected + "x");
  // "0a" breaks the rule only in a bidi domain, wherever its RTL label is.
  EXPECT_FALSE(Url::parse("http://\xD7\x90." + labels + "0a/").has_value());
  EXPECT_FALSE(Url::parse("http://0a." + labels + "\xD7\x90/").has_value());
  const auto ltr = Url::parse("http://0a." + labels + "x/");
  ASSERT_TRUE(ltr.has_value()) << ltr.error().text();
  EXPECT_EQ(ltr->hostname(), "0a." + expected + "x");
}

TEST(Url, ForbiddenHostCodePoints) {
  check_cases({
      bad("http://a<b/", K::InvalidDomainCharacter),
      bad("http://a>b/", K::InvalidDomainCharacter),
      bad("http://a^b/", K::InvalidDomainCharacter),
      bad("http://a|b/", K::InvalidDomainCharacter),
      bad("http://a b/", K::InvalidDomainCharacter),
      bad("http://a%2Fb/", K::InvalidDomainCharacter),
      bad("http://a%25b/", K::InvalidDomainCharacter),
      bad("http://a%00b/", K::InvalidDomainCharacter),
      bad("http://a%7Fb/", K::InvalidDomainCharacter),
      bad("http://\xC3\xBC b/", K::InvalidDomainCharacter),
      bad("http://a]b/", K::InvalidDomainCharacter),
      bad("foo://a b/", K::InvalidDomainCharacter),
      bad("foo://a<b/", K::InvalidDomainCharacter),
      // Opaque hosts keep their case and percent-encode what is not ASCII.
      ok("foo://EXAMPLE.com/", "foo://EXAMPLE.com/"),
      ok("foo://\xC3\xBC/", "foo://%C3%BC/"),
      ok("foo://a%2Fb/", "foo://a%2Fb/"),
      ok("foo://a'b*c/", "foo://a'b*c/"),
  });
}

TEST(Url, Accessors) {
  const auto url = Url::parse("https://user:pa%20ss@Example.COM:8443/p/a?q=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pa%20ss");
  EXPECT_TRUE(url->has_host());
  EXPECT_EQ(url->host_kind(), HostKind::Domain);
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->pathname(), "/p/a");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->hash(), "#frag");

  const auto plain = Url::parse("http://h/p?#");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->username(), "");
  EXPECT_EQ(plain->password(), "");
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 80);
  EXPECT_EQ(plain->host(), "h");
  EXPECT_EQ(plain->query(), "");  // present but empty
  EXPECT_EQ(plain->search(), "");
  EXPECT_EQ(plain->fragment(), "");
  EXPECT_EQ(plain->hash(), "");

  const auto bare = Url::parse("http://h");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->pathname(), "/");
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);

  const auto v6 = Url::parse("http://[::1]:81/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(v6->hostname(), "[::1]");
  EXPECT_EQ(v6->host(), "[::1]:81");

  const auto v4 = Url::parse("http://0x7f.1/");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host_kind(), HostKind::Ipv4);

  const auto opaque = Url::parse("mailto:a@b?subject=x");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->is_special());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_EQ(opaque->host_kind(), HostKind::None);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->pathname(), "a@b");
  EXPECT_EQ(opaque->hostname(), "");
  EXPECT_EQ(opaque->port_or_default(), std::nullopt);

  const auto hostless = Url::parse("foo:/.//x");
  ASSERT_TRUE(hostless.has_value());
  EXPECT_EQ(hostless->pathname(), "//x");
  EXPECT_FALSE(hostless->has_host());

  const auto file = Url::parse("file:///x");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->has_host());
  EXPECT_EQ(file->host_kind(), HostKind::Empty);
  EXPECT_EQ(file->port_or_default(), std::nullopt);

  const auto empty_opaque_host = Url::parse("foo:////x");
  ASSERT_TRUE(empty_opaque_host.has_value());
  EXPECT_EQ(empty_opaque_host->host_kind(), HostKind::Empty);
  EXPECT_EQ(empty_opaque_host->pathname(), "//x");
}

TEST(Url, DefaultPortsAndOrigins) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("gopher"), std::nullopt);
  EXPECT_EQ(default_port("HTTP"), std::nullopt);

  struct OriginCase {
    std::string_view input;
    std::optional<std::string_view> origin;
  };
  const OriginCase cases[] = {
      {"https://h:8443/x", "https://h:8443"},
      {"https://u:p@H:443/x", "https://h"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ws://h/", "ws://h"},
      {"ftp://h/", "ftp://h"},
      {"blob:https://h:9/uuid", "https://h:9"},
      {"blob:foo://h/", std::nullopt},
      {"blob:not a url", std::nullopt},
      {"file:///x", std::nullopt},
      {"foo://h/", std::nullopt},
      {"data:text/plain,x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    const auto origin = url->origin();
    ASSERT_EQ(origin.has_value(), c.origin.has_value());
    if (origin) {
      EXPECT_EQ(origin->serialize(), *c.origin);
    }
  }
  const auto origin = Url::parse("https://h:8443/x")->origin();
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(*origin, (UrlOrigin{"https", "h", 8443}));
}

// Applies one setter to a parsed URL and checks the result.
struct SetterCase {
  std::string_view start;
  std::string_view (*name)();
  std::expected<void, UrlError> (*apply)(Url&, std::string_view);
  std::string_view value;
  std::string_view href;  // the URL afterwards (unchanged when refused)
  std::optional<UrlErrorKind> error;
};

#define SETTER(fn)                                                                             \
  [] { return std::string_view(#fn); },                                                         \
      [](Url& u, std::string_view v) -> std::expected<void, UrlError> { return u.fn(v); }

TEST(Url, SettersFollowTheStandardsRules) {
  const SetterCase cases[] = {
      {"http://h/x?q#f", SETTER(set_pathname), "/a b/../c", "http://h/c?q#f", {}},
      {"http://h/", SETTER(set_pathname), "x", "http://h/x", {}},
      {"http://h/", SETTER(set_pathname), "", "http://h/", {}},
      {"http://h/", SETTER(set_pathname), "?#", "http://h/%3F%23", {}},
      {"http://h/", SETTER(set_pathname), "\\a\\b", "http://h/a/b", {}},
      {"foo://h/", SETTER(set_pathname), "x\\y", "foo://h/x\\y", {}},
      {"foo:/a", SETTER(set_pathname), "//x", "foo:/.//x", {}},
      {"foo:/a", SETTER(set_pathname), "", "foo:/", {}},
      {"file:///C:/a", SETTER(set_pathname), "D|/x/../..", "file:///D:/", {}},
      {"mailto:a", SETTER(set_pathname), "/b", "mailto:a", K::CannotBeABase},
      {"http://h/p", SETTER(set_search), "??a b#'", "http://h/p??a%20b%23%27", {}},
      {"http://h/p?x#f", SETTER(set_search), "", "http://h/p#f", {}},
      {"foo://h/p", SETTER(set_search), "'", "foo://h/p?'", {}},
      {"http://h/p", SETTER(set_hash), "#x y#", "http://h/p#x%20y#", {}},
      {"http://h/p#f", SETTER(set_hash), "", "http://h/p", {}},
      {"http://h/p", SETTER(set_host), "example.org:8080", "http://example.org:8080/p", {}},
      {"http://h:81/p", SETTER(set_host), "b\xC3\xBC" "cher.de", "http://xn--bcher-kva.de:81/p", {}},
      {"http://h/p", SETTER(set_host), "h2:abc", "http://h2/p", {}},
      {"http://h/p", SETTER(set_host), "h2:80", "http://h2/p", {}},
      {"http://h/p", SETTER(set_host), "[::1]:9/ignored", "http://[::1]:9/p", {}},
      {"http://h/p", SETTER(set_host), "a b", "http://h/p", K::InvalidDomainCharacter},
      {"http://h/p", SETTER(set_host), "", "http://h/p", K::EmptyHost},
      {"http://h/p", SETTER(set_host), ":80", "http://h/p", K::EmptyHost},
      {"foo://u@h/p", SETTER(set_host), "", "foo://u@h/p", K::EmptyHost},
      {"foo://h/p", SETTER(set_host), "", "foo:///p", {}},
      {"foo:/p", SETTER(set_host), "H", "foo://H/p", {}},
      {"file:///p", SETTER(set_host), "localhost", "file:///p", {}},
      {"file:///p", SETTER(set_host), "srv", "file://srv/p", {}},
      {"mailto:a", SETTER(set_host), "h", "mailto:a", K::SetHostOnCannotBeABaseUrl},
      {"http://h/p", SETTER(set_hostname), "x:1", "http://h/p", K::InvalidDomainCharacter},
      {"http://h:81/p", SETTER(set_hostname), "x", "http://x:81/p", {}},
      {"http://h/", SETTER(set_port), "8080", "http://h:8080/", {}},
      {"http://h:8080/", SETTER(set_port), "80", "http://h/", {}},
      {"http://h:8080/", SETTER(set_port), "", "http://h/", {}},
      {"http://h/", SETTER(set_port), "12ab", "http://h:12/", {}},
      {"http://h/", SETTER(set_port), "99999", "http://h/", K::InvalidPort},
      {"http://h/", SETTER(set_port), "x", "http://h/", K::InvalidPort},
      {"file://srv/", SETTER(set_port), "1", "file://srv/", K::CannotHaveCredentialsOrPort},
      {"http://h:443/", SETTER(set_scheme), "https", "https://h/", {}},
      {"http://h/", SETTER(set_scheme), "WSS:ignored", "wss://h/", {}},
      {"http://h/", SETTER(set_scheme), "foo", "http://h/", K::SchemeChangeNotAllowed},
      {"foo://h/", SETTER(set_scheme), "http", "foo://h/", K::SchemeChangeNotAllowed},
      {"foo://h/", SETTER(set_scheme), "bar", "bar://h/", {}},
      // Turned into a file URL, it reads as a file URL would parse.
      {"http://localhost/C|/x", SETTER(set_scheme), "file", "file:///C:/x", {}},
      {"http://srv/a", SETTER(set_scheme), "file", "file://srv/a", {}},
      {"http://u@h/", SETTER(set_scheme), "file", "http://u@h/", K::SchemeChangeNotAllowed},
      {"file:///x", SETTER(set_scheme), "http", "file:///x", K::SchemeChangeNotAllowed},
      {"http://h/", SETTER(set_scheme), "1x", "http://h/", K::InvalidScheme},
      {"http://h/", SETTER(set_scheme), "h t", "http://h/", K::InvalidScheme},
      {"http://h/", SETTER(set_username), "a@b", "http://a%40b@h/", {}},
      {"http://a:p@h/", SETTER(set_username), "", "http://:p@h/", {}},
      {"http://a@h/", SETTER(set_password), "p:w", "http://a:p%3Aw@h/", {}},
      {"http://:p@h/", SETTER(set_password), "", "http://h/", {}},
      {"file:///x", SETTER(set_username), "u", "file:///x", K::CannotHaveCredentialsOrPort},
      {"mailto:x", SETTER(set_password), "p", "mailto:x", K::CannotHaveCredentialsOrPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name() << "(" << c.value << ") on " << c.start);
    auto url = Url::parse(c.start);
    ASSERT_TRUE(url.has_value());
    const auto result = c.apply(*url, c.value);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    }
    EXPECT_EQ(url->href(), c.href);
    // Accessors agree with a fresh parse of the new serialisation.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
    EXPECT_EQ(again->hostname(), url->hostname());
    EXPECT_EQ(again->port(), url->port());
    EXPECT_EQ(again->pathname(), url->pathname());
    EXPECT_EQ(again->query(), url->query());
    EXPECT_EQ(again->fragment(), url->fragment());
    EXPECT_EQ(again->username(), url->username());
    EXPECT_EQ(again->password(), url->password());
  }
}

TEST(Url, QueryAndFragmentSettersDistinguishEmptyFromAbsent) {
  auto url = Url::parse("http://h/p");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(url->set_query("").has_value());
  EXPECT_EQ(url->href(), "http://h/p?");
  EXPECT_EQ(url->query(), "");
  ASSERT_TRUE(url->set_query("?a=1").has_value());  // taken as given
  EXPECT_EQ(url->href(), "http://h/p??a=1");
  ASSERT_TRUE(url->set_fragment("").has_value());
  EXPECT_EQ(url->href(), "http://h/p??a=1#");
  ASSERT_TRUE(url->set_query(std::nullopt).has_value());
  ASSERT_TRUE(url->set_fragment(std::nullopt).has_value());
  EXPECT_EQ(url->href(), "http://h/p");
}

TEST(Url, ErrorTextsAreShortAndStable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://a b/", "invalid domain character"},
      {"http://h:99999/", "invalid port number"},
      {"/x", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://xn--a.\xC3\x9F/", "invalid international domain name"},
  };
  for (const auto& [input, text] : cases) {
    const auto url = Url::parse(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error().text(), text);
  }
}

TEST(Url, OriginFormOfAnAbsoluteTarget) {
  // What the proxy sends upstream for an absolute-form request target.
  const auto url = Url::parse("http://user@h:8080/a/./b/../c d?x=1#frag");
  ASSERT_TRUE(url.has_value());
  std::string origin_form(url->pathname());
  if (const auto q = url->query()) origin_form.append("?").append(*q);
  EXPECT_EQ(origin_form, "/a/c%20d?x=1");
}

// CPU time of this thread: unlike wall time it does not grow while other
// processes hold the cores.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Page faults are the kernel's work rather than the parser's, and dear on a
// virtual machine: freed memory stays in the heap, so that the repeated parses
// measured below reuse it, whatever their size.
void keep_freed_memory_in_heap() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
}

// The least CPU time of three parses of `input`.
std::chrono::nanoseconds parse_cost(const std::string& input) {
  std::chrono::nanoseconds best = std::chrono::nanoseconds::max();
  for (int run = 0; run < 3; ++run) {
    const auto started = thread_cpu_time();
    const auto url = Url::parse(input);
    best = std::min(best, thread_cpu_time() - started);
    if (url && run == 0) {
      EXPECT_EQ(Url::parse(url->href())->href(), url->href());
    }
  }
  return best;
}

TEST(Url, HostileInputsParseInLinearWork) {
  // Each shape at n and 8n repetitions: linear work costs about 8 times as much,
  // quadratic work 64 times. The bound is a ratio of this thread's CPU time, so
  // neither a busy machine nor a sanitizer build (which slows both sizes alike)
  // moves it; n is large enough that both sizes miss the caches alike, and the
  // margin and slack cover allocator and timer noise.
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  std::string distinct_cjk;  // one label of 40 different ideographs
  for (char32_t c = 0x4E00; c < 0x4E28; ++c) {
    distinct_cjk += static_cast<char>(0xE0 | (c >> 12));
    distinct_cjk += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    distinct_cjk += static_cast<char>(0x80 | (c & 0x3F));
  }
  const std::vector<std::pair<std::string_view, std::function<std::string(std::size_t)>>> shapes = {
      {"slashes", [&](std::size_t n) { return "http://h/" + repeat("/", n); }},
      {"dot segments", [&](std::size_t n) { return "http://h" + repeat("/a/../..", n); }},
      {"at signs", [&](std::size_t n) { return "http://" + repeat("@", n) + "h/"; }},
      {"brackets", [&](std::size_t n) { return "http://" + repeat("[", n) + "/"; }},
      {"empty labels", [&](std::size_t n) { return "http://" + repeat(".", n) + "/"; }},
      {"idn labels", [&](std::size_t n) { return "http://" + repeat("\xC3\xBC.", n); }},
      {"long idn label", [&](std::size_t n) { return "http://" + repeat("\xC3\xBC", n); }},
      {"distinct code points", [&](std::size_t n) { return "http://" + repeat(distinct_cjk + ".", n / 32) + "x/"; }},
      {"long ace label", [&](std::size_t n) { return "http://xn--" + repeat("a", n) + ".\xC3\xBC/"; }},
      {"port digits", [&](std::size_t n) { return "http://h:" + repeat("9", n) + "/"; }},
      {"ipv6 colons", [&](std::size_t n) { return "http://[" + repeat(":", n) + "]/"; }},
      {"controls", [&](std::size_t n) { return repeat("\t", n) + "http://h/" + repeat("\x01", n); }},
      {"escapes", [&](std::size_t n) { return "http://h/" + repeat("%zz<>", n) + "?" + repeat("'\"", n); }},
  };
  keep_freed_memory_in_heap();
  constexpr std::size_t kSmall = 8 * 1024;
  for (const auto& [name, make] : shapes) {
    SCOPED_TRACE(name);
    const auto small = parse_cost(make(kSmall));
    const auto large = parse_cost(make(8 * kSmall));
    EXPECT_LT(large, 24 * small + std::chrono::milliseconds(1))
        << "small " << small.count() << " ns, large " << large.count() << " ns";
  }
  // What the hostile shapes parse to.
  const auto dotted = Url::parse("http://h" + repeat("/a/../..", 20000));
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(dotted->href(), "http://h/");
  const auto many_at = Url::parse("http://" + repeat("@", 20000) + "h/");
  ASSERT_TRUE(many_at.has_value());
  EXPECT_EQ(many_at->hostname(), "h");
  const auto nul = Url::parse(std::string("http://h/\0\0x", 12));
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->pathname(), "/%00%00x");
}

TEST(Url, JoinUsesTheUrlAsBase) {
  const auto base = Url::parse("https://h:8443/a/b?q");
  ASSERT_TRUE(base.has_value());
  const auto joined = base->join("../c?d#e");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->href(), "https://h:8443/c?d#e");
  EXPECT_EQ(joined->port(), 8443);
  EXPECT_EQ(*base, *Url::parse("HTTPS://H:8443/a/b?q"));
}

}  // namespace
}  // namespace vantrel::utils
