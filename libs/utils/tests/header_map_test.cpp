#include "utils/header_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::utils {
namespace {

using Raw = std::vector<HeaderMap::RawField>;

Raw raw(const HeaderMap& h) { return Raw(h.raw_fields().begin(), h.raw_fields().end()); }

// Three Accept fields around others, folded as the merging insert does.
HeaderMap folded() {
  HeaderMap h;
  h.emplace_back("Accept", "a");
  h.emplace_back("Host", "h");
  EXPECT_TRUE(h.fold("Accept", "b", ", "));
  h.emplace_back("X", "1");
  EXPECT_TRUE(h.fold("Accept", "c", ", "));
  return h;
}

TEST(HeaderMapTest, ExactLookupAndReplace) {
  HeaderMap h{{"Host", "a"}, {"host", "b"}};
  ASSERT_NE(h.find("host"), nullptr);
  EXPECT_EQ(*h.find("host"), "b");
  EXPECT_EQ(h.find("HOST"), nullptr);
  h.set("Host", "c");
  h.set("Accept", "*/*");
  EXPECT_EQ(h, (HeaderMap{{"Host", "c"}, {"host", "b"}, {"Accept", "*/*"}}));
}

TEST(HeaderMapTest, FoldKeepsRawFieldsInWireOrder) {
  const HeaderMap h = folded();
  EXPECT_EQ(h, (HeaderMap{{"Accept", "a, b, c"}, {"Host", "h"}, {"X", "1"}}));
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(raw(h), (Raw{{"Accept", "a"}, {"Host", "h"}, {"Accept", "b"}, {"X", "1"}, {"Accept", "c"}}));
  // Only an exact name folds.
  HeaderMap other = h;
  EXPECT_FALSE(other.fold("accept", "d", ", "));
  EXPECT_EQ(raw(other), raw(h));
}

TEST(HeaderMapTest, EditsKeepTheViewsConsistent) {
  struct Case {
    const char* name;
    void (*edit)(HeaderMap&);
    HeaderMap joined;
    Raw raw;
  };
  const Case cases[] = {
      {"set", [](HeaderMap& h) { h.set("Accept", "z"); },
       {{"Accept", "z"}, {"Host", "h"}, {"X", "1"}},
       {{"Accept", "z"}, {"Host", "h"}, {"X", "1"}}},
      {"erase", [](HeaderMap& h) { EXPECT_TRUE(h.erase_exact("Accept")); },
       {{"Host", "h"}, {"X", "1"}},
       {{"Host", "h"}, {"X", "1"}}},
      {"rename", [](HeaderMap& h) { h.rename(h.begin(), "Y"); },
       {{"Y", "a, b, c"}, {"Host", "h"}, {"X", "1"}},
       {{"Y", "a, b, c"}, {"Host", "h"}, {"X", "1"}}},
      {"erase another", [](HeaderMap& h) { EXPECT_EQ(h.erase_if([](const auto& e) { return e.first == "X"; }), 1u); },
       {{"Accept", "a, b, c"}, {"Host", "h"}},
       {{"Accept", "a"}, {"Host", "h"}, {"Accept", "b"}, {"Accept", "c"}}},
      {"insert", [](HeaderMap& h) { h.insert(std::next(h.begin()), "Z", "2"); },
       {{"Accept", "a, b, c"}, {"Z", "2"}, {"Host", "h"}, {"X", "1"}},
       {{"Accept", "a"}, {"Z", "2"}, {"Host", "h"}, {"Accept", "b"}, {"X", "1"}, {"Accept", "c"}}},
  };
  for (const Case& c : cases) {
    HeaderMap h = folded();
    c.edit(h);
    EXPECT_EQ(h, c.joined) << c.name;
    EXPECT_EQ(h.size(), c.joined.size()) << c.name;
    EXPECT_EQ(raw(h), c.raw) << c.name;
  }
}

TEST(HeaderMapTest, RepeatsBelongToTheEntryBeforeThem) {
  // Two entries of one name appended apart: each keeps the repeats folded after it.
  HeaderMap h;
  h.emplace_back("A", "1");
  ASSERT_TRUE(h.fold("A", "2", ", "));
  h.emplace_back("A", "3");
  h.set("A", "x");
  EXPECT_EQ(raw(h), (Raw{{"A", "x"}, {"A", "3"}}));
}

}  // namespace
}  // namespace vantrel::utils
