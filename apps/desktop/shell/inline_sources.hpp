// What the build of the interface files does to a page so that its policy
// admits its own inline elements: inline style elements get the style nonce
// token as their nonce attribute (a fresh nonce replaces it whenever the page
// is served), and inline scripts are admitted by the hash of their text.
// Shared by the build step that embeds the interface and the program's own
// pages, so both are treated alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::app::shell {

// "'sha256-" + the base64 of the SHA-256 digest of `text` + "'" (53 characters).
std::string sha256_source(std::string_view text);

struct PreparedPage {
  std::string text;
  // One source per inline script element (one without a src attribute), in
  // page order: the digest of exactly the text between its tags.
  std::vector<std::string> script_hashes;
};

// Tags are matched ASCII-case-insensitively; comments are skipped; a style
// element that already names a nonce keeps it.
PreparedPage prepare_page(std::string_view html);

}  // namespace vantrel::app::shell
