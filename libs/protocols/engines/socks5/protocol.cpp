#include "protocols/engines/socks5/protocol.hpp"

namespace vantrel::protocols::socks5 {

using utils::ProxyError;

std::string_view name(Socks5Command code) noexcept {
  switch (code) {
    case Socks5Command::Connect: return "Connect";
    case Socks5Command::Bind: return "Bind";
    case Socks5Command::UdpAssociate: return "UdpAssociate";
  }
  return "Unknown";
}

std::string_view name(Socks5AddressType code) noexcept {
  switch (code) {
    case Socks5AddressType::IPv4: return "IPv4";
    case Socks5AddressType::DomainName: return "DomainName";
    case Socks5AddressType::IPv6: return "IPv6";
  }
  return "Unknown";
}

std::string_view name(Socks5AuthMethod code) noexcept {
  switch (code) {
    case Socks5AuthMethod::NoAuth: return "NoAuth";
    case Socks5AuthMethod::UsernamePassword: return "UsernamePassword";
    case Socks5AuthMethod::NoAcceptable: return "NoAcceptable";
  }
  return "Unknown";
}

std::string_view name(Socks5Reply code) noexcept {
  switch (code) {
    case Socks5Reply::Succeeded: return "Succeeded";
    case Socks5Reply::GeneralFailure: return "GeneralFailure";
    case Socks5Reply::NotAllowed: return "NotAllowed";
    case Socks5Reply::NetworkUnreachable: return "NetworkUnreachable";
    case Socks5Reply::HostUnreachable: return "HostUnreachable";
    case Socks5Reply::ConnectionRefused: return "ConnectionRefused";
    case Socks5Reply::TtlExpired: return "TtlExpired";
    case Socks5Reply::CommandNotSupported: return "CommandNotSupported";
    case Socks5Reply::AddressTypeNotSupported: return "AddressTypeNotSupported";
  }
  return "Unknown";
}

template <>
utils::Result<Socks5Command> try_from<Socks5Command>(std::uint8_t byte) {
  switch (byte) {
    case 0x01: return Socks5Command::Connect;
    case 0x02: return Socks5Command::Bind;
    case 0x03: return Socks5Command::UdpAssociate;
    default: return utils::fail(ProxyError::invalid_socks5_request(fmt::format("Unknown command: 0x{:02x}", byte)));
  }
}

template <>
utils::Result<Socks5AddressType> try_from<Socks5AddressType>(std::uint8_t byte) {
  switch (byte) {
    case 0x01: return Socks5AddressType::IPv4;
    case 0x03: return Socks5AddressType::DomainName;
    case 0x04: return Socks5AddressType::IPv6;
    default:
      return utils::fail(ProxyError::invalid_socks5_request(fmt::format("Unknown address type: 0x{:02x}", byte)));
  }
}

namespace {

// Equal-length inputs take the same time whatever their bytes, so the answer
// does not leak how much of a secret a guess got right.
bool secret_equals(std::span<const std::uint8_t> offered, std::string_view expected) noexcept {
  if (offered.size() != expected.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    diff = static_cast<std::uint8_t>(diff | (offered[i] ^ static_cast<std::uint8_t>(expected[i])));
  }
  return diff == 0;
}

}  // namespace

bool check_socks5_credentials(std::span<const std::uint8_t> username, std::span<const std::uint8_t> password,
                              const Socks5AuthConfig& config) noexcept {
  if (!config.username || !config.password) return !config.require_auth;
  // Both are compared every time, so a right username alone does not show in the timing.
  const bool user_ok = secret_equals(username, *config.username);
  const bool pass_ok = secret_equals(password, *config.password);
  return (static_cast<int>(user_ok) & static_cast<int>(pass_ok)) != 0;
}

}  // namespace vantrel::protocols::socks5
