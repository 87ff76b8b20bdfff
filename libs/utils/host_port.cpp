#include "utils/host_port.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace vantrel::utils {

namespace {

std::string canonical_form(std::string_view text) {
  std::string_view s = trim(text);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return ascii_lowercase(s);
}

std::unexpected<ProxyError> invalid(std::string_view format, std::string_view input) {
  return fail(ProxyError::invalid_http_request(fmt::format(fmt::runtime(format), input)));
}

}  // namespace

Host Host::parse(std::string_view text) {
  Host h;
  h.text_ = std::string(text);
  h.canonical_ = canonical_form(text);
  if (text.find('\0') != std::string_view::npos) return h;
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(h.text_, ec);
  if (!ec) {
    h.kind_ = Kind::Ipv4;
    h.address_ = v4;
    return h;
  }
  const auto v6 = boost::asio::ip::make_address_v6(h.text_, ec);
  if (!ec) {
    h.kind_ = Kind::Ipv6;
    h.address_ = v6;
  }
  return h;
}

Host Host::from_address(const boost::asio::ip::address& address) {
  Host h;
  h.kind_ = address.is_v4() ? Kind::Ipv4 : Kind::Ipv6;
  h.address_ = address;
  h.text_ = address.to_string();
  h.canonical_ = canonical_form(h.text_);
  return h;
}

std::string HostPort::authority() const {
  if (host.kind() == Host::Kind::Ipv6) return fmt::format("[{}]:{}", host.text(), port);
  return fmt::format("{}:{}", host.text(), port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  auto port = parse_int<std::uint16_t>(text);
  if (!port) return std::nullopt;
  return *port;
}

Result<HostPort> parse_host_port(std::string_view text, const HostPortMessages& messages) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // A bracketed address needs its port too.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid(messages.bad_brackets, text);
    }
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return invalid(messages.bad_port, text);
    return HostPort{Host::parse(text.substr(1, close - 1)), *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid(messages.missing_port, text);
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return invalid(messages.bad_port, text);
  return HostPort{Host::parse(text.substr(0, colon)), *port};
}

}  // namespace vantrel::utils
