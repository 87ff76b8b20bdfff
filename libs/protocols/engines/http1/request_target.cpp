#include "protocols/engines/http1/request_target.hpp"

#include <fmt/format.h>

namespace vantrel::protocols::http1 {
namespace {

using utils::ProxyError;
using utils::parse_port;

std::unexpected<ProxyError> invalid(std::string_view format, std::string_view input) {
  return utils::fail(ProxyError::invalid_http_request(fmt::format(fmt::runtime(format), input)));
}

}  // namespace

utils::Result<std::string> parse_connect_target(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return invalid("Invalid CONNECT target '{}': missing port", target);
  if (!parse_port(target.substr(colon + 1))) {
    return invalid("Invalid CONNECT target '{}': port must be a number", target);
  }
  return std::string(target);
}

utils::Result<std::string> parse_host_header(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return invalid("Invalid IPv6 address format '{}': missing closing bracket", host);
    }
    if (close + 1 == host.size()) return fmt::format("{}:80", host);
    if (host[close + 1] == ':') {
      if (!parse_port(host.substr(close + 2))) {
        return invalid("Invalid port in IPv6 address '{}': port must be a number", host);
      }
      return std::string(host);
    }
    return invalid("Invalid IPv6 address format '{}': expected '[addr]:port' or '[addr]'", host);
  }
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return fmt::format("{}:80", host);
  if (!parse_port(host.substr(colon + 1))) return invalid("Invalid port in host '{}': port must be a number", host);
  return std::string(host);
}

utils::Result<HostPort> parse_host_port(std::string_view text, const HostPortMessages& messages) {
  return utils::parse_host_port(text, messages);
}

utils::Result<HostPort> parse_host_port(std::string_view text) {
  static constexpr HostPortMessages kMessages{"Missing port in '{}'", "Invalid IPv6 address format '{}'",
                                              "Invalid port in '{}'"};
  return utils::parse_host_port(text, kMessages);
}

utils::Result<std::string> split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return invalid("Invalid IPv6 address format '{}'", text);
    return std::string(text.substr(1, close - 1));
  }
  return std::string(text.substr(0, text.rfind(':')));
}

}  // namespace vantrel::protocols::http1
