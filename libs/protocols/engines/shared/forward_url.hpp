#pragma once
// Absolute URLs broken into the pieces a connection and a request head use:
// naming a request by its absolute URL, and the targets of forward-to-URL
// actions.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel::utils {
class Url;
}  // namespace vantrel::utils

namespace vantrel::protocols::shared {

// Where a forward-to-URL action sends a request.
struct ForwardUrlTarget {
  std::string scheme;  // lower case, as serialised
  std::string host;    // as serialised (IPv6 in brackets); empty without a host
  std::string path;    // path, then "?" and the query when there is one
  std::string url;     // the text that was parsed, unchanged
  // The written port; else 443 for "https" and "wss", 80 for every other scheme.
  std::uint16_t port = 80;

  friend bool operator==(const ForwardUrlTarget&, const ForwardUrlTarget&) = default;
};

// The target as it is when it already starts with "http://" or "https://"
// (lower case only), else scheme "://" host target.
std::string build_absolute_url(std::string_view scheme, std::string_view host, std::string_view target);

// Parses an absolute URL. Error: InvalidHttpRequest "Invalid forward URL: {}".
utils::Result<ForwardUrlTarget> parse_forward_url(std::string_view url);

// The target as an absolute URL when it is one; otherwise joined to the
// request's scheme (and host, for a path): "//h/x", "/x" and "h/x" all work.
utils::Result<ForwardUrlTarget> resolve_forward_url_target(std::string_view target, const ForwardUrlTarget& base);

// host ":" port.
std::string forward_url_authority(const ForwardUrlTarget& target);

namespace detail {
// Path, then "?" and the query when the URL has one (an empty query included,
// so a bare "?" survives the trip).
std::string path_and_query(const utils::Url& url);
// host ":" port.
std::string authority(std::string_view host, std::uint16_t port);
}  // namespace detail

}  // namespace vantrel::protocols::shared
