// What the build does to a page: the style nonce token on inline style
// elements, the hash of each inline script.
#include "shell/inline_sources.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/content_policy.hpp"

namespace inline_sources_test {

namespace shell = vantrel::app::shell;

TEST(InlineSources, AHashSourceIsTheBase64OfTheSha256Digest) {
  EXPECT_EQ(shell::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(shell::sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(shell::sha256_source("abc").size(), 53u);
}

struct Case {
  std::string what;
  std::string html;
  std::string text;  // "@" stands for the style token
  std::vector<std::string> hashed;
};

TEST(InlineSources, InlineStylesGetTheTokenAndInlineScriptsTheirHash) {
  const std::vector<Case> cases = {
      {"nothing inline", "<p>a</p>", "<p>a</p>", {}},
      {"style", "<style>p{}</style>", "<style nonce=\"@\">p{}</style>", {}},
      {"style with attributes", "<STYLE media='x>y'>p{}</STYLE>", "<STYLE media='x>y' nonce=\"@\">p{}</STYLE>", {}},
      {"style with a nonce", "<style nonce=\"n\">p{}</style>", "<style nonce=\"n\">p{}</style>", {}},
      {"not a style element", "<styles>x</styles>", "<styles>x</styles>", {}},
      {"inline script", "<script>let a = 1;\n</script>", "<script>let a = 1;\n</script>", {"let a = 1;\n"}},
      {"json element", R"(<script type="application/json" id="k">{"k":true}</script>)",
       R"(<script type="application/json" id="k">{"k":true}</script>)", {R"({"k":true})"}},
      {"script file", R"(<script type="module" src="/a.js"></script>)",
       R"(<script type="module" src="/a.js"></script>)", {}},
      {"in a comment", "<!-- <style>x</style><script>y</script> --><p>", "<!-- <style>x</style><script>y</script> --><p>",
       {}},
      {"style text holding a tag", "<style>a::after{content:'<script>'}</style><script>z</script>",
       "<style nonce=\"@\">a::after{content:'<script>'}</style><script>z</script>", {"z"}},
      {"two of each", "<style>a</style><script>1</script><style>b</style><script>2</script>",
       "<style nonce=\"@\">a</style><script>1</script><style nonce=\"@\">b</style><script>2</script>", {"1", "2"}},
  };
  for (const Case& c : cases) {
    const shell::PreparedPage page = shell::prepare_page(c.html);
    std::string expected;
    for (const char ch : c.text) {
      if (ch == '@') {
        expected += shell::kStyleNonceToken;
      } else {
        expected += ch;
      }
    }
    EXPECT_EQ(page.text, expected) << c.what;
    std::vector<std::string> hashes;
    for (const std::string& text : c.hashed) hashes.push_back(shell::sha256_source(text));
    EXPECT_EQ(page.script_hashes, hashes) << c.what;
  }
}

}  // namespace inline_sources_test
