// A destination host and port, parsed once from the text a client or a setting
// names it by, so that the connector, the DNS mappings and the upstream-proxy
// exchanges read one typed value instead of splitting and re-splitting text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "utils/error.hpp"

namespace vantrel::utils {

class Host {
 public:
  enum class Kind : std::uint8_t { Name, Ipv4, Ipv6 };

  Host() = default;

  // A host written without brackets: an IPv4 or IPv6 literal becomes an
  // address, anything else a name kept exactly as written (so "[::1]" is a
  // name here; the splitter removes a target's brackets first). A text with a
  // NUL byte is never an address: the address parser reads a C string.
  static Host parse(std::string_view text);
  static Host from_address(const boost::asio::ip::address& address);

  Kind kind() const noexcept { return kind_; }
  bool is_name() const noexcept { return kind_ == Kind::Name; }
  bool is_ip() const noexcept { return kind_ != Kind::Name; }
  // As written, for logs, records and the bytes sent to a proxy.
  const std::string& text() const noexcept { return text_; }
  // The form hosts are compared in: trimmed, trailing dots dropped, ASCII
  // letters lower-cased. Empty when nothing is left.
  const std::string& canonical() const noexcept { return canonical_; }
  // Meaningful for Ipv4 and Ipv6 only.
  const boost::asio::ip::address& address() const noexcept { return address_; }

  friend bool operator==(const Host& a, const Host& b) noexcept { return a.kind_ == b.kind_ && a.text_ == b.text_; }

 private:
  Kind kind_ = Kind::Name;
  std::string text_;
  std::string canonical_;
  boost::asio::ip::address address_;
};

struct HostPort {
  Host host;
  std::uint16_t port = 0;

  // "host:port", an IPv6 address in brackets.
  std::string authority() const;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Decimal, one optional leading '+', at most 65535 (leading zeros allowed);
// no white space.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// The texts a caller's split fails with; "{}" stands for the whole input.
struct HostPortMessages {
  std::string_view missing_port;
  std::string_view bad_brackets;
  std::string_view bad_port;
};

// "host:port" (split at the last colon) or "[v6]:port" (brackets removed);
// the port is required. Failures are InvalidHttpRequest with the caller's text.
Result<HostPort> parse_host_port(std::string_view text, const HostPortMessages& messages);

}  // namespace vantrel::utils
