#include "protocols/engines/shared/forward_url.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/url.hpp"

namespace vantrel::protocols::shared {

namespace {

using utils::ProxyError;
using detail::authority;
using detail::path_and_query;

}  // namespace

std::string detail::path_and_query(const utils::Url& url) {
  std::string out(url.pathname());
  if (auto query = url.query()) {
    out.reserve(out.size() + 1 + query->size());
    out.push_back('?');
    out.append(*query);
  }
  return out;
}

std::string detail::authority(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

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

}  // namespace vantrel::protocols::shared
