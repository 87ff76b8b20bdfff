// The rule matcher's request record.
#include "protocols/engines/http1/rule_match.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace vantrel::protocols {
namespace {

using Query = std::unordered_map<std::string, std::string>;

TEST(BuildRuleMatchRequestTest, SplitsPathAndQueryByteForByte) {
  struct Case {
    const char* target;
    const char* path;
    Query query;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", {}},
      {"/a?x=1&y=2", "/a", {{"x", "1"}, {"y", "2"}}},
      {"/a?x=1&x=2", "/a", {{"x", "2"}}},
      {"/a?", "/a", {{"", ""}}},
      {"/a?x=1&", "/a", {{"x", "1"}, {"", ""}}},
      {"/a?&&x", "/a", {{"", ""}, {"x", ""}}},
      {"/a?flag", "/a", {{"flag", ""}}},
      {"/a?k=v=w", "/a", {{"k", "v=w"}}},
      {"/a?=v", "/a", {{"", "v"}}},
      {"/a?q=a%20b+c", "/a", {{"q", "a%20b+c"}}},
      {"/a?b?c=1", "/a", {{"b?c", "1"}}},
      {"/a?X=1&x=2#f", "/a", {{"X", "1"}, {"x", "2#f"}}},
      {"", "", {}},
      {"?", "", {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const utils::HeaderMap none;
    auto r = http1::build_rule_match_request("http", "h", 80, c.target, none);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
  }
}

TEST(BuildRuleMatchRequestTest, CopiesTheRestAndViewsTheHeaders) {
  const utils::HeaderMap headers{{"Host", "example.com"}, {"X-Multi", "a, b"}, {"host", "other"}};
  auto r = http1::build_rule_match_request("https", "example.com", 8443, "/p?q=1", headers);
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.host, "example.com");
  EXPECT_EQ(r.port, std::optional<std::uint16_t>(8443));
  EXPECT_EQ(r.method, "GET");
  // The fields themselves, not copies; names stay exact, so case variants are
  // separate entries in their order.
  EXPECT_EQ(r.headers.find("host"), &std::next(headers.begin(), 2)->second);
  EXPECT_EQ(r.headers.find_ignore_ascii_case("HOST"), &headers.begin()->second);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_TRUE(std::equal(r.headers.begin(), r.headers.end(), headers.begin()));
}

}  // namespace
}  // namespace vantrel::protocols
