// The SOCKS5 server's wire codes (RFC 1928) and its username/password check
// (RFC 1929). Each code's enumerator value is its byte on the wire; its name is
// the text logs show.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "utils/stream.hpp"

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

// The client's greeting: its version and the method bytes it offers, in its
// order (1 to 255 of them).
struct Socks5Greeting {
  std::uint8_t version = 0x05;
  std::vector<std::uint8_t> methods;
};

// The username/password sub-negotiation's offer, each 0 to 255 bytes of UTF-8.
struct Socks5AuthRequest {
  std::string username;
  std::string password;
};

struct Socks5Request {
  Socks5Command command = Socks5Command::Connect;
  Socks5AddressType address_type = Socks5AddressType::IPv4;
  // Dotted decimal for IPv4; the name as sent for a domain; eight groups of four
  // lower-case hex digits, unshortened and without brackets, for IPv6.
  std::string host;
  std::uint16_t port = 0;
};

// The method the server picks from a greeting: with `require_auth` only
// UsernamePassword; otherwise NoAuth wherever it appears in the list, else
// UsernamePassword; NoAcceptable when neither is offered.
Socks5AuthMethod choose_method(std::span<const std::uint8_t> offered, bool require_auth) noexcept;

// The messages on the client stream. Each reads exactly its own bytes, with no
// read-ahead, so what the client sends after the request stays in the stream
// for the tunnelled protocol. Failures are InvalidSocks5Request with the texts
// the server logs ("Failed to read greeting header: early eof", ...).
utils::Awaitable<utils::Result<Socks5Greeting>> read_socks5_greeting(utils::EngineStream& stream);
utils::Awaitable<utils::Result<void>> send_socks5_method_choice(utils::EngineStream& stream, Socks5AuthMethod method);
utils::Awaitable<utils::Result<Socks5AuthRequest>> read_socks5_auth_request(utils::EngineStream& stream);
utils::Awaitable<utils::Result<void>> send_socks5_auth_response(utils::EngineStream& stream, bool success);
utils::Awaitable<utils::Result<Socks5Request>> read_socks5_request(utils::EngineStream& stream);
// BND.ADDR is written as IPv4, IPv6 or a name (at most 255 bytes), by what
// `bind_host` reads as.
utils::Awaitable<utils::Result<void>> send_socks5_reply(utils::EngineStream& stream, Socks5Reply reply,
                                                        std::string_view bind_host, std::uint16_t bind_port);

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
