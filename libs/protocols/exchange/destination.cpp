#include "protocols/exchange/destination.hpp"

#include <fmt/format.h>

#include "protocols/engines/http1/request_target.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::exchange {
namespace {

using utils::ProxyError;

// The scheme of an absolute http(s) target and where its authority starts; 0
// for any other target.
std::size_t authority_start(std::string_view target, std::string_view* scheme) {
  for (std::string_view candidate : {std::string_view("http"), std::string_view("https")}) {
    if (target.size() > candidate.size() + 3 && utils::eq_ignore_ascii_case(target.substr(0, candidate.size()), candidate) &&
        target.substr(candidate.size(), 3) == "://") {
      if (scheme != nullptr) *scheme = candidate;
      return candidate.size() + 3;
    }
  }
  return 0;
}

// Where the authority that starts at `from` ends.
std::size_t authority_end(std::string_view target, std::size_t from) {
  const auto end = target.find_first_of("/?#", from);
  return end == std::string_view::npos ? target.size() : end;
}

bool has_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':';
  }
  return authority.find(':') != std::string_view::npos;
}

utils::Result<Destination> from_authority(std::string_view written, std::string_view scheme) {
  auto authority = http1::parse_host_header(written);
  if (!authority) return utils::fail(std::move(authority).error());
  if (scheme == "https" && !has_port(written)) authority = fmt::format("{}:443", written);
  auto split = http1::parse_host_port(*authority);
  if (!split) return utils::fail(std::move(split).error());
  Destination out;
  out.scheme = std::string(scheme);
  out.host = split->host.text();
  out.port = split->port;
  out.authority = std::move(*authority);
  out.host_value = std::string(written);
  return out;
}

}  // namespace

std::string_view absolute_target_authority(std::string_view target) {
  const std::size_t start = authority_start(target, nullptr);
  if (start == 0) return {};
  std::string_view authority = target.substr(start, authority_end(target, start) - start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

std::string origin_form_target(std::string_view target) {
  const std::size_t start = authority_start(target, nullptr);
  if (start == 0) return std::string(target);
  std::string_view rest = target.substr(authority_end(target, start));
  if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  if (rest.empty() || rest.front() != '/') return fmt::format("/{}", rest);
  return std::string(rest);
}

utils::Result<Destination> parse_destination(std::string_view target, const std::string* host_field) {
  std::string_view scheme;
  if (authority_start(target, &scheme) != 0) {
    const std::string_view written = absolute_target_authority(target);
    if (written.empty()) {
      return utils::fail(ProxyError::invalid_http_request(fmt::format("Invalid request target '{}': missing host", target)));
    }
    auto out = from_authority(written, scheme);
    if (!out) return out;
    out->origin_target = origin_form_target(target);
    out->absolute = true;
    return out;
  }
  if (host_field == nullptr) return utils::fail(ProxyError::invalid_http_request("缺少 Host 头"));
  auto out = from_authority(*host_field, "http");
  if (!out) return out;
  out->origin_target = std::string(target);
  return out;
}

}  // namespace vantrel::protocols::exchange
