#include "utils/loggable_url.hpp"

#include <gtest/gtest.h>

namespace vantrel::utils {
namespace {

TEST(LoggableUrlTest, DropsUserInfoQueryAndFragmentOnly) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://example.test/a/b?token=abc", "http://example.test/a/b"},
      {"http://user:secret@example.test:8080/a#frag", "http://example.test:8080/a"},
      {"https://example.test", "https://example.test"},
      // An "@" in the path is no user-info.
      {"http://example.test/a@b?q", "http://example.test/a@b"},
      // Not a URL with an authority: only the query goes.
      {"/relative/path?x=1", "/relative/path"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(loggable_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace vantrel::utils
