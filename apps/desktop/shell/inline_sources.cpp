#include "shell/inline_sources.hpp"

#include <array>
#include <cstdint>

#include <openssl/sha.h>

#include "shell/content_policy.hpp"
#include "utils/base64.hpp"

namespace vantrel::app::shell {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (starts_with_nocase(text, at, needle)) return at;
  }
  return std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The opening tag that starts at `at` (on its "<"): where its ">" is, and
// whether it holds the attribute `wanted` (lower case).
struct OpeningTag {
  std::size_t end = std::string_view::npos;  // index of ">"
  bool has_wanted = false;
};

OpeningTag scan_tag(std::string_view html, std::size_t at, std::size_t name_size, std::string_view wanted) {
  OpeningTag tag;
  std::size_t i = at + 1 + name_size;
  while (i < html.size()) {
    while (i < html.size() && (is_blank(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i;
      return tag;
    }
    const std::size_t name_start = i;
    while (i < html.size() && !is_blank(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    const std::size_t name_size_here = i - name_start;
    if (name_size_here == wanted.size() && starts_with_nocase(html, name_start, wanted)) tag.has_wanted = true;
    while (i < html.size() && is_blank(html[i])) ++i;
    if (i >= html.size() || html[i] != '=') continue;
    ++i;
    while (i < html.size() && is_blank(html[i])) ++i;
    if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
      const std::size_t close = html.find(html[i], i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else {
      while (i < html.size() && !is_blank(html[i]) && html[i] != '>') ++i;
    }
  }
  return tag;  // never closed
}

// Whether a tag named `name` starts at `at`: "<name" followed by a blank, "/" or ">".
bool tag_named(std::string_view html, std::size_t at, std::string_view name) {
  if (!starts_with_nocase(html, at + 1, name)) return false;
  const std::size_t after = at + 1 + name.size();
  return after < html.size() && (is_blank(html[after]) || html[after] == '/' || html[after] == '>');
}

}  // namespace

std::string sha256_source(std::string_view text) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return "'sha256-" + utils::base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

PreparedPage prepare_page(std::string_view html) {
  PreparedPage page;
  page.text.reserve(html.size() + 64);
  std::size_t copied = 0;
  std::size_t at = html.find('<');
  while (at != std::string_view::npos) {
    if (html.compare(at, 4, "<!--") == 0) {
      const std::size_t close = html.find("-->", at + 4);
      if (close == std::string_view::npos) break;
      at = html.find('<', close + 3);
      continue;
    }
    const bool style = tag_named(html, at, "style");
    const bool script = !style && tag_named(html, at, "script");
    if (!style && !script) {
      at = html.find('<', at + 1);
      continue;
    }
    const std::string_view name = style ? "style" : "script";
    const OpeningTag tag = scan_tag(html, at, name.size(), style ? "nonce" : "src");
    if (tag.end == std::string_view::npos) break;
    const std::string closing = std::string("</") + std::string(name);
    const std::size_t content_end = find_nocase(html, tag.end + 1, closing);
    if (style && !tag.has_wanted) {
      page.text.append(html.substr(copied, tag.end - copied));
      page.text += " nonce=\"";
      page.text += kStyleNonceToken;
      page.text += '"';
      copied = tag.end;
    }
    if (script && !tag.has_wanted && content_end != std::string_view::npos) {
      page.script_hashes.push_back(sha256_source(html.substr(tag.end + 1, content_end - tag.end - 1)));
    }
    if (content_end == std::string_view::npos) break;
    at = html.find('<', content_end + closing.size());
  }
  page.text.append(html.substr(copied));
  return page;
}

}  // namespace vantrel::app::shell
