#pragma once
// Absolute URLs broken into the pieces a connection and a request head use:
// naming a request by its absolute URL, the targets of forward-to-URL actions,
// and the next request of a followed redirect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rules/breakpoint_records.hpp"
#include "utils/error.hpp"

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

// The next request of a followed redirect.
struct RedirectTarget {
  std::string url;  // the resolved URL as serialised
  std::string scheme;
  std::string host;
  std::string host_header;  // host alone on the scheme's usual port, else host ":" port
  std::string path;         // path, then "?" and the query when there is one
  std::string method;       // upper case
  std::uint16_t port = 0;
  // The method was turned into GET: the body is not sent again.
  bool method_changed = false;

  friend bool operator==(const RedirectTarget&, const RedirectTarget&) = default;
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

// The request that follows a 301, 302, 303, 307 or 308 answer to a request
// for `base_url` made with `method`. Errors are InvalidHttpResponse.
utils::Result<RedirectTarget> resolve_redirect_target(std::string_view base_url, std::uint16_t status,
                                                      std::string_view location, std::string_view method);

// host ":" port.
std::string request_target_authority(const RedirectTarget& target);

// The redirect hop shown at a breakpoint; hop numbers past 65535 show as 65535.
rules::BreakpointRedirectContext make_breakpoint_redirect_context(std::string source_url, std::string location,
                                                                  std::uint16_t status_code, std::size_t hop);

}  // namespace vantrel::protocols::shared
