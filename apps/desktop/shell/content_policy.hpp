// The content security policy every interface page is served with: the fixed
// directive map, to which a page adds its own script and style sources (the
// hashes of its inline elements, the nonces drawn when it is served).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel::app::shell {

struct PolicyDirective {
  std::string_view name;
  std::string_view sources;  // separated by blanks, as written
};

// In the order the header lists them. Scripts and workers come only from the
// program's own files (and the hashes added per page): no public host, no
// inline script, no asset: file, which is a local file any program could have
// written.
inline constexpr std::array<PolicyDirective, 6> kPolicyDirectives{{
    {"img-src", "'self' data: https: blob: asset:"},
    {"style-src", "'unsafe-inline' 'self' asset:"},
    {"connect-src", "ipc: http://ipc.localhost ws://ipc.localhost 'self' http://localhost:* ws://localhost:*"},
    {"default-src", "'self' data: filesystem: blob:"},
    {"script-src", "'self' 'wasm-unsafe-eval'"},
    {"worker-src", "'self' blob:"},
}};

// The "Content-Security-Policy" value: each directive's name, a blank and its
// sources, joined by "; ". A directive that gets added sources also gets
// 'self' first when it lacks it.
std::string content_security_policy(std::span<const std::string> script_sources = {},
                                    std::span<const std::string> style_sources = {});

// Tokens a page holds where a nonce drawn when it is served is to go: the
// build of the interface files writes the style token as the nonce attribute
// of every inline style element.
inline constexpr std::string_view kScriptNonceToken = "vantrel-script-nonce-4c1d7e9a52b3";
inline constexpr std::string_view kStyleNonceToken = "vantrel-style-nonce-b86f03e1d7a4";

enum class CspHashKind : std::uint8_t { Script, Style };

// A hash source, "'sha256-" + base64 of the digest + "'", for one script file
// or one inline element.
struct CspHashSource {
  CspHashKind kind = CspHashKind::Script;
  std::string_view source;
  friend bool operator==(const CspHashSource&, const CspHashSource&) = default;
};

// The policy of a page being served: every token in `page` is replaced, left
// to right, by a fresh nonce (8 random bytes as a decimal number); the nonces
// and then the hash sources (`global` first, then the page's `own`) are added
// to the directive of their kind. Fails only when no random bytes can be had.
utils::Result<std::string> apply_page_policy(std::string& page, std::span<const CspHashSource> global,
                                             std::span<const CspHashSource> own);

// The entry page of a program built without its interface ("dist" was not
// built); it holds no inline script or style.

}  // namespace vantrel::app::shell
