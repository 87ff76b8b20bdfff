#pragma once
// The next request of a followed redirect, and the hop a breakpoint shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rules/breakpoint_records.hpp"
#include "utils/error.hpp"
#include "utils/header_map.hpp"

namespace vantrel::protocols::shared {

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

// The request that follows a 301, 302, 303, 307 or 308 answer to a request
// for `base_url` made with `method`. Errors are InvalidHttpResponse.
utils::Result<RedirectTarget> resolve_redirect_target(std::string_view base_url, std::uint16_t status,
                                                      std::string_view location, std::string_view method);

// host ":" port.
std::string request_target_authority(const RedirectTarget& target);

// Scheme, host and port of one hop: credentials stay within one origin.
struct RequestOrigin {
  std::string_view scheme;
  std::string_view host;
  std::uint16_t port = 0;
};

// Removes Authorization, Cookie and Proxy-Authorization (any letter case) from
// the next hop's request when it goes to another origin than the last one
// (scheme and host compared ignoring ASCII case). Returns how many fields went.
std::size_t drop_credentials_on_origin_change(utils::HeaderMap& headers, const RequestOrigin& before,
                                              const RequestOrigin& after);

// The redirect hop shown at a breakpoint; hop numbers past 65535 show as 65535.
rules::BreakpointRedirectContext make_breakpoint_redirect_context(std::string source_url, std::string location,
                                                                  std::uint16_t status_code, std::size_t hop);

}  // namespace vantrel::protocols::shared
