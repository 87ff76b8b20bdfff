// The header view rule matching reads.
#include "rules/request_context.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel::rules {
namespace {

TEST(RequestHeadersTest, Lookups) {
  const utils::HeaderMap map{{"Content-Type", "a"}, {"content-type", "b"}, {"\xE2\x84\xAA" "eep", "k"}, {"X", ""}};
  const RequestHeaders view(map);
  struct Case {
    const char* name;
    std::optional<std::string> exact;
    std::optional<std::string> ascii_case;
  };
  const Case cases[] = {
      {"Content-Type", "a", "a"},
      {"content-type", "b", "a"},  // the first spelling wins ignoring case
      {"CONTENT-TYPE", std::nullopt, "a"},
      {"keep", std::nullopt, std::nullopt},  // KELVIN SIGN is not an ASCII k
      {"\xE2\x84\xAA" "EEP", std::nullopt, "k"},
      {"X", "", ""},
      {"Content-Typ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = [](const std::string* v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
    EXPECT_EQ(value(view.find(c.name)), c.exact);
    EXPECT_EQ(value(view.find_ignore_ascii_case(c.name)), c.ascii_case);
  }
}

TEST(RequestHeadersTest, EmptyViewAndEquality) {
  const RequestHeaders none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.find("Host"), nullptr);
  EXPECT_EQ(none.find_ignore_ascii_case("host"), nullptr);

  const utils::HeaderMap empty;
  const utils::HeaderMap a{{"Host", "h"}, {"X", "1"}};
  const utils::HeaderMap same{{"Host", "h"}, {"X", "1"}};
  const utils::HeaderMap reordered{{"X", "1"}, {"Host", "h"}};
  EXPECT_EQ(none, RequestHeaders(empty));
  EXPECT_EQ(RequestHeaders(a), RequestHeaders(same));
  EXPECT_NE(RequestHeaders(a), RequestHeaders(reordered));
  EXPECT_NE(RequestHeaders(a), none);
}

}  // namespace
}  // namespace vantrel::rules
