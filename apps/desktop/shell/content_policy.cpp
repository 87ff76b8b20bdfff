#include "shell/content_policy.hpp"

#include <cstring>
#include <vector>

#include <openssl/rand.h>

namespace vantrel::app::shell {

namespace {

bool holds_source(std::string_view sources, std::string_view source) {
  while (!sources.empty()) {
    const std::size_t blank = sources.find(' ');
    if (sources.substr(0, blank) == source) return true;
    if (blank == std::string_view::npos) break;
    sources.remove_prefix(blank + 1);
  }
  return false;
}

void append_directive(std::string& out, const PolicyDirective& directive, std::span<const std::string> added) {
  if (!out.empty()) out += "; ";
  out += directive.name;
  out += ' ';
  out += directive.sources;
  if (added.empty()) return;
  if (!holds_source(directive.sources, "'self'")) out += " 'self'";
  for (const std::string& source : added) {
    out += ' ';
    out += source;
  }
}

// Replaces each `token` in `page` by a fresh nonce and adds "'nonce-N'" to
// `sources` per replacement, in order.
utils::Result<void> draw_nonces(std::string& page, std::string_view token, std::vector<std::string>& sources) {
  std::size_t at = page.find(token);
  if (at == std::string::npos) return {};
  std::string out;
  out.reserve(page.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = page.find(token, from)) {
    std::uint64_t value = 0;
    unsigned char bytes[sizeof value];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      return utils::fail(utils::ProxyError::internal("Failed to draw a page nonce"));
    }
    std::memcpy(&value, bytes, sizeof value);
    const std::string nonce = std::to_string(value);
    out.append(page, from, at - from);
    out += nonce;
    sources.push_back("'nonce-" + nonce + "'");
    from = at + token.size();
  }
  out.append(page, from);
  page = std::move(out);
  return {};
}

void add_hashes(std::vector<std::string>& scripts, std::vector<std::string>& styles,
                std::span<const CspHashSource> hashes) {
  for (const CspHashSource& hash : hashes) {
    (hash.kind == CspHashKind::Script ? scripts : styles).emplace_back(hash.source);
  }
}

}  // namespace

utils::Result<std::string> apply_page_policy(std::string& page, std::span<const CspHashSource> global,
                                             std::span<const CspHashSource> own) {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  if (auto drawn = draw_nonces(page, kScriptNonceToken, scripts); !drawn) return utils::fail(std::move(drawn.error()));
  if (auto drawn = draw_nonces(page, kStyleNonceToken, styles); !drawn) return utils::fail(std::move(drawn.error()));
  scripts.reserve(scripts.size() + global.size() + own.size());
  add_hashes(scripts, styles, global);
  add_hashes(scripts, styles, own);
  return content_security_policy(scripts, styles);
}

std::string content_security_policy(std::span<const std::string> script_sources,
                                    std::span<const std::string> style_sources) {
  std::string out;
  std::size_t size = 512;
  for (const std::string& source : script_sources) size += source.size() + 1;
  for (const std::string& source : style_sources) size += source.size() + 1;
  out.reserve(size);
  for (const PolicyDirective& directive : kPolicyDirectives) {
    std::span<const std::string> added;
    if (directive.name == "script-src") added = script_sources;
    if (directive.name == "style-src") added = style_sources;
    append_directive(out, directive, added);
  }
  return out;
}

}  // namespace vantrel::app::shell
