// The SOCKS5 server's wire codes (RFC 1928) and its username/password check
// (RFC 1929). Each code's enumerator value is its byte on the wire; its name is
// the text logs show.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/error.hpp"

namespace vantrel::protocols::socks5 {

// Read from the client.
enum class Socks5Command : std::uint8_t { Connect = 0x01, Bind = 0x02, UdpAssociate = 0x03 };
enum class Socks5AddressType : std::uint8_t { IPv4 = 0x01, DomainName = 0x03, IPv6 = 0x04 };

// Written to the client.
enum class Socks5AuthMethod : std::uint8_t { NoAuth = 0x00, UsernamePassword = 0x02, NoAcceptable = 0xFF };
enum class Socks5Reply : std::uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowed = 0x02,
  NetworkUnreachable = 0x03,
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  TtlExpired = 0x06,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

template <class E>
constexpr std::uint8_t to_byte(E code) noexcept {
  return static_cast<std::uint8_t>(code);
}

// The log names: "Connect", "DomainName", "NoAcceptable", "TtlExpired", ...
std::string_view name(Socks5Command code) noexcept;
std::string_view name(Socks5AddressType code) noexcept;
std::string_view name(Socks5AuthMethod code) noexcept;
std::string_view name(Socks5Reply code) noexcept;

// A received byte as a code: try_from<Socks5Command>(b). Unknown bytes fail with
// InvalidSocks5Request "Unknown command: 0x04" / "Unknown address type: 0x02".
template <class E>
utils::Result<E> try_from(std::uint8_t byte);
template <>
utils::Result<Socks5Command> try_from<Socks5Command>(std::uint8_t byte);
template <>
utils::Result<Socks5AddressType> try_from<Socks5AddressType>(std::uint8_t byte);

// The SOCKS5 engine's authentication settings, as far as the credential check
// reads them.
struct Socks5AuthConfig {
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Every client must authenticate with username and password.
  bool require_auth = false;
};

// With both username and password configured: true exactly when the offer
// matches both byte for byte (compared in constant time for equal lengths).
// Otherwise: true unless `require_auth` is on. Nothing is trimmed or decoded.
bool check_socks5_credentials(std::span<const std::uint8_t> username, std::span<const std::uint8_t> password,
                              const Socks5AuthConfig& config) noexcept;

}  // namespace vantrel::protocols::socks5

// Log lines print codes by name.
namespace vantrel::protocols::socks5::detail {
template <class E>
struct NameFormatter : fmt::formatter<std::string_view> {
  auto format(E code, fmt::format_context& ctx) const { return fmt::formatter<std::string_view>::format(name(code), ctx); }
};
}  // namespace vantrel::protocols::socks5::detail

template <>
struct fmt::formatter<vantrel::protocols::socks5::Socks5Command>
    : vantrel::protocols::socks5::detail::NameFormatter<vantrel::protocols::socks5::Socks5Command> {};
template <>
struct fmt::formatter<vantrel::protocols::socks5::Socks5AddressType>
    : vantrel::protocols::socks5::detail::NameFormatter<vantrel::protocols::socks5::Socks5AddressType> {};
template <>
struct fmt::formatter<vantrel::protocols::socks5::Socks5AuthMethod>
    : vantrel::protocols::socks5::detail::NameFormatter<vantrel::protocols::socks5::Socks5AuthMethod> {};
template <>
struct fmt::formatter<vantrel::protocols::socks5::Socks5Reply>
    : vantrel::protocols::socks5::detail::NameFormatter<vantrel::protocols::socks5::Socks5Reply> {};
