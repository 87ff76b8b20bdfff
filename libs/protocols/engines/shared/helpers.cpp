#include "protocols/engines/shared/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "utils/text.hpp"
#include "utils/url.hpp"

namespace vantrel::protocols::shared {

namespace {

using utils::ProxyError;

// Path, then "?" and the query when the URL has one (an empty query included,
// so a bare "?" survives the trip).
std::string path_and_query(const utils::Url& url) {
  std::string out(url.pathname());
  if (auto query = url.query()) {
    out.reserve(out.size() + 1 + query->size());
    out.push_back('?');
    out.append(*query);
  }
  return out;
}

std::string authority(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

}  // namespace

std::string build_absolute_url(std::string_view scheme, std::string_view host, std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) return std::string(target);
  std::string out;
  out.reserve(scheme.size() + 3 + host.size() + target.size());
  out.append(scheme).append("://").append(host).append(target);
  return out;
}

utils::Result<ForwardUrlTarget> parse_forward_url(std::string_view url) {
  auto parsed = utils::Url::parse(url);
  if (!parsed)
    return utils::fail(ProxyError::invalid_http_request(fmt::format("Invalid forward URL: {}", parsed.error().text())));
  ForwardUrlTarget target;
  target.scheme = std::string(parsed->scheme());
  target.host = std::string(parsed->hostname());
  target.path = path_and_query(*parsed);
  target.url = std::string(url);
  // TLS schemes default to 443; a wss target on port 80 would never connect.
  const bool tls = target.scheme == "https" || target.scheme == "wss";
  target.port = parsed->port().value_or(tls ? 443 : 80);
  return target;
}

utils::Result<ForwardUrlTarget> resolve_forward_url_target(std::string_view target, const ForwardUrlTarget& base) {
  if (auto direct = parse_forward_url(target)) return direct;
  std::string absolute;
  if (target.starts_with("//")) {
    absolute = fmt::format("{}:{}", base.scheme, target);
  } else if (target.starts_with('/')) {
    absolute = fmt::format("{}://{}{}", base.scheme, base.host, target);
  } else {
    absolute = fmt::format("{}://{}", base.scheme, target);
  }
  return parse_forward_url(absolute);
}

std::string forward_url_authority(const ForwardUrlTarget& target) { return authority(target.host, target.port); }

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
