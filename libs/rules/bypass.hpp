// Host canonicalisation shared by every host test of the rules: the bypass
// list, the downstream list and the DNS configurations all compare hosts in
// this one form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::rules {

// The canonical host of a host, host:port, bracketed IPv6 address or URL text:
// scheme, path, query, fragment, brackets, a valid port and trailing dots
// dropped, ASCII letters lower-cased. None when nothing is left.
std::optional<std::string> normalize_host(std::string_view text);

}  // namespace vantrel::rules
