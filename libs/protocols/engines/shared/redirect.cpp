#include "protocols/engines/shared/redirect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "protocols/engines/shared/forward_url.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace vantrel::protocols::shared {

namespace {

using utils::ProxyError;
using detail::authority;
using detail::path_and_query;

}  // namespace

utils::Result<RedirectTarget> resolve_redirect_target(std::string_view base_url, std::uint16_t status,
                                                      std::string_view location, std::string_view method) {
  switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      break;
    default:
      return utils::fail(
          ProxyError::invalid_http_response(fmt::format("status {} is not a followable redirect", status)));
  }
  auto base = utils::Url::parse(base_url);
  if (!base) {
    return utils::fail(ProxyError::invalid_http_response(
        fmt::format("invalid redirect base URL {}: {}", base_url, base.error().text())));
  }
  auto resolved = base->join(location);
  if (!resolved) {
    return utils::fail(ProxyError::invalid_http_response(
        fmt::format("invalid redirect location {}: {}", location, resolved.error().text())));
  }
  // An empty host ("file:///x") names nothing to connect to either.
  if (!resolved->has_host() || resolved->hostname().empty()) {
    return utils::fail(
        ProxyError::invalid_http_response(fmt::format("redirect target has no host: {}", resolved->href())));
  }
  auto port = resolved->port_or_default();
  if (!port) {
    return utils::fail(
        ProxyError::invalid_http_response(fmt::format("redirect target has no known port: {}", resolved->href())));
  }

  RedirectTarget target;
  target.scheme = std::string(resolved->scheme());
  target.host = std::string(resolved->hostname());
  target.port = *port;
  const bool usual_port = (utils::eq_ignore_ascii_case(target.scheme, "http") && *port == 80) ||
                          (utils::eq_ignore_ascii_case(target.scheme, "https") && *port == 443);
  target.host_header = usual_port ? target.host : authority(target.host, *port);
  target.path = path_and_query(*resolved);

  target.method = std::string(method);
  std::ranges::transform(target.method, target.method.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  if (status == 303 || ((status == 301 || status == 302) && target.method != "GET" && target.method != "HEAD")) {
    target.method = "GET";
    target.method_changed = true;
  }
  target.url = std::move(*resolved).take_href();
  return target;
}

std::string request_target_authority(const RedirectTarget& target) { return authority(target.host, target.port); }

std::size_t drop_credentials_on_origin_change(utils::HeaderMap& headers, const RequestOrigin& before,
                                              const RequestOrigin& after) {
  const bool same_origin = before.port == after.port && utils::eq_ignore_ascii_case(before.scheme, after.scheme) &&
                           utils::eq_ignore_ascii_case(before.host, after.host);
  if (same_origin) return 0;
  return headers.erase_if([](const std::pair<std::string, std::string>& field) {
    const std::string_view name = field.first;
    return utils::eq_ignore_ascii_case(name, "authorization") || utils::eq_ignore_ascii_case(name, "cookie") ||
           utils::eq_ignore_ascii_case(name, "proxy-authorization");
  });
}

rules::BreakpointRedirectContext make_breakpoint_redirect_context(std::string source_url, std::string location,
                                                                  std::uint16_t status_code, std::size_t hop) {
  constexpr auto kMaxHop = std::numeric_limits<std::uint16_t>::max();
  return rules::BreakpointRedirectContext{
      .source_url = std::move(source_url),
      .location = std::move(location),
      .status_code = status_code,
      .hop_index = static_cast<std::uint16_t>(std::min<std::size_t>(hop, kMaxHop)),
  };
}

}  // namespace vantrel::protocols::shared
