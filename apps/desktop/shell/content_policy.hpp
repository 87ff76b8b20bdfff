// The content security policy every interface page is served with: the fixed
// directive map, to which a page adds its own script and style sources (the
// hashes of its inline elements, the nonces drawn when it is served).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::app::shell {

struct PolicyDirective {
  std::string_view name;
  std::string_view sources;  // separated by blanks, as written
};

// In the order the header lists them. The code editor's loader is served from
// the interface's own files, so script-src names no public host.
inline constexpr std::array<PolicyDirective, 6> kPolicyDirectives{{
    {"img-src", "'self' data: https: blob: asset:"},
    {"style-src", "'unsafe-inline' 'self' asset:"},
    {"connect-src", "ipc: http://ipc.localhost ws://ipc.localhost 'self' http://localhost:* ws://localhost:*"},
    {"default-src", "'self' data: filesystem: blob:  asset:"},
    {"script-src", "'self' 'unsafe-inline' 'wasm-unsafe-eval'  asset:"},
    {"worker-src", "'self' blob: asset:"},
}};

// The "Content-Security-Policy" value: each directive's name, a blank and its
// sources, joined by "; ". A directive that gets added sources also gets
// 'self' first when it lacks it.
std::string content_security_policy(std::span<const std::string> script_sources = {},
                                    std::span<const std::string> style_sources = {});

// The page served at "/" until the interface itself is embedded; it holds no
// inline script or style.
std::string_view placeholder_page();

}  // namespace vantrel::app::shell
