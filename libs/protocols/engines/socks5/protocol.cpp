#include "protocols/engines/socks5/protocol.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>

#include "utils/log.hpp"
#include "utils/text.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::socks5 {

using utils::Awaitable;
using utils::ProxyError;
using utils::Result;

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

namespace {

const auto& protocol_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::socks5::protocol");
  return log;
}

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kAuthVersion = 0x01;

// The wrapper's words, then what the failed operation said; the typed cause
// stays, so callers still tell a time-out from a closed client.
ProxyError io_failure(std::string_view what, const ProxyError& error) {
  return ProxyError::invalid_socks5_request(fmt::format("{}: {}", what, error.description())).caused_by(error);
}

Awaitable<Result<void>> read_field(utils::EngineStream& stream, std::span<std::uint8_t> field, std::string_view what) {
  if (field.empty()) co_return Result<void>{};
  auto read = co_await stream.read_exact(field);
  if (!read) co_return utils::fail(io_failure(what, read.error()));
  co_return Result<void>{};
}

// Writes the whole message and flushes it.
Awaitable<Result<void>> send_message(utils::EngineStream& stream, std::span<const std::uint8_t> message,
                                     std::string_view send_failure, std::string_view flush_failure) {
  auto sent = co_await stream.write_all(message);
  if (!sent) co_return utils::fail(io_failure(send_failure, sent.error()));
  auto flushed = co_await stream.flush();
  if (!flushed) co_return utils::fail(io_failure(flush_failure, flushed.error()));
  co_return Result<void>{};
}

Result<std::string> utf8_text(std::span<const std::uint8_t> bytes, std::string_view what) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto valid = utils::validate_utf8(text);
  if (!valid) return utils::fail(ProxyError::invalid_socks5_request(fmt::format("{}: {}", what, valid.error().to_string())));
  return text;
}

ProxyError wrong_version(std::uint8_t expected, std::uint8_t got, std::string_view what) {
  return ProxyError::invalid_socks5_request(fmt::format("Invalid {} version: expected 0x{:02x}, got 0x{:02x}", what, expected, got));
}

std::string ipv6_host(std::span<const std::uint8_t, 16> bytes) {
  std::string host;
  host.reserve(39);
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i != 0) host += ':';
    fmt::format_to(std::back_inserter(host), "{:02x}{:02x}", bytes[i], bytes[i + 1]);
  }
  return host;
}

}  // namespace

Socks5AuthMethod choose_method(std::span<const std::uint8_t> offered, bool require_auth) noexcept {
  const auto has = [offered](Socks5AuthMethod method) {
    return std::find(offered.begin(), offered.end(), to_byte(method)) != offered.end();
  };
  if (require_auth) return has(Socks5AuthMethod::UsernamePassword) ? Socks5AuthMethod::UsernamePassword : Socks5AuthMethod::NoAcceptable;
  if (has(Socks5AuthMethod::NoAuth)) return Socks5AuthMethod::NoAuth;
  if (has(Socks5AuthMethod::UsernamePassword)) return Socks5AuthMethod::UsernamePassword;
  return Socks5AuthMethod::NoAcceptable;
}

Awaitable<Result<Socks5Greeting>> read_socks5_greeting(utils::EngineStream& stream) {
  std::array<std::uint8_t, 2> header{};
  auto read = co_await read_field(stream, header, "Failed to read greeting header");
  if (!read) co_return utils::fail(std::move(read).error());
  VANTREL_LOG_TRACE(protocol_log(), "SOCKS5 greeting: version={}, nmethods={}", header[0], header[1]);
  if (header[0] != kVersion) co_return utils::fail(wrong_version(kVersion, header[0], "SOCKS"));
  if (header[1] == 0) co_return utils::fail(ProxyError::invalid_socks5_request("No authentication methods provided"));
  Socks5Greeting greeting{header[0], std::vector<std::uint8_t>(header[1])};
  read = co_await read_field(stream, greeting.methods, "Failed to read auth methods");
  if (!read) co_return utils::fail(std::move(read).error());
  VANTREL_LOG_DEBUG(protocol_log(), "SOCKS5 greeting parsed: {} methods offered", greeting.methods.size());
  co_return greeting;
}

Awaitable<Result<void>> send_socks5_method_choice(utils::EngineStream& stream, Socks5AuthMethod method) {
  const std::array<std::uint8_t, 2> message{kVersion, to_byte(method)};
  auto sent = co_await send_message(stream, message, "Failed to send greeting response", "Failed to flush greeting response");
  if (!sent) co_return utils::fail(std::move(sent).error());
  VANTREL_LOG_DEBUG(protocol_log(), "SOCKS5 greeting response sent: method={}", method);
  co_return Result<void>{};
}

Awaitable<Result<Socks5AuthRequest>> read_socks5_auth_request(utils::EngineStream& stream) {
  std::array<std::uint8_t, 2> header{};
  auto read = co_await read_field(stream, header, "Failed to read auth header");
  if (!read) co_return utils::fail(std::move(read).error());
  if (header[0] != kAuthVersion) co_return utils::fail(wrong_version(kAuthVersion, header[0], "auth"));
  std::array<std::uint8_t, 255> field{};
  read = co_await read_field(stream, std::span(field).first(header[1]), "Failed to read username");
  if (!read) co_return utils::fail(std::move(read).error());
  auto username = utf8_text(std::span(field).first(header[1]), "Invalid username encoding");
  if (!username) co_return utils::fail(std::move(username).error());
  std::array<std::uint8_t, 1> length{};
  read = co_await read_field(stream, length, "Failed to read password length");
  if (!read) co_return utils::fail(std::move(read).error());
  read = co_await read_field(stream, std::span(field).first(length[0]), "Failed to read password");
  if (!read) co_return utils::fail(std::move(read).error());
  auto password = utf8_text(std::span(field).first(length[0]), "Invalid password encoding");
  if (!password) co_return utils::fail(std::move(password).error());
  VANTREL_LOG_DEBUG(protocol_log(), "SOCKS5 auth request parsed: username={}", *username);
  co_return Socks5AuthRequest{std::move(*username), std::move(*password)};
}

Awaitable<Result<void>> send_socks5_auth_response(utils::EngineStream& stream, bool success) {
  const std::array<std::uint8_t, 2> message{kAuthVersion, static_cast<std::uint8_t>(success ? 0x00 : 0x01)};
  auto sent = co_await send_message(stream, message, "Failed to send auth response", "Failed to flush auth response");
  if (!sent) co_return utils::fail(std::move(sent).error());
  VANTREL_LOG_DEBUG(protocol_log(), "SOCKS5 auth response sent: success={}", success);
  co_return Result<void>{};
}

Awaitable<Result<Socks5Request>> read_socks5_request(utils::EngineStream& stream) {
  std::array<std::uint8_t, 4> header{};
  auto read = co_await read_field(stream, header, "Failed to read request header");
  if (!read) co_return utils::fail(std::move(read).error());
  // The command is judged before the version, so a request wrong in both
  // reports its command.
  auto command = try_from<Socks5Command>(header[1]);
  if (!command) co_return utils::fail(std::move(command).error());
  auto address_type = try_from<Socks5AddressType>(header[3]);
  if (!address_type) co_return utils::fail(std::move(address_type).error());
  VANTREL_LOG_TRACE(protocol_log(), "SOCKS5 request: version={}, command={}, atyp={}", header[0], *command,
                    *address_type);
  if (header[0] != kVersion) co_return utils::fail(wrong_version(kVersion, header[0], "SOCKS"));

  Socks5Request request{*command, *address_type, {}, 0};
  switch (*address_type) {
    case Socks5AddressType::IPv4: {
      std::array<std::uint8_t, 4> address{};
      read = co_await read_field(stream, address, "Failed to read IPv4 address");
      if (!read) co_return utils::fail(std::move(read).error());
      request.host = fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
      break;
    }
    case Socks5AddressType::DomainName: {
      std::array<std::uint8_t, 1> length{};
      read = co_await read_field(stream, length, "Failed to read domain length");
      if (!read) co_return utils::fail(std::move(read).error());
      std::array<std::uint8_t, 255> name{};
      read = co_await read_field(stream, std::span(name).first(length[0]), "Failed to read domain name");
      if (!read) co_return utils::fail(std::move(read).error());
      auto host = utf8_text(std::span(name).first(length[0]), "Invalid domain encoding");
      if (!host) co_return utils::fail(std::move(host).error());
      request.host = std::move(*host);
      break;
    }
    case Socks5AddressType::IPv6: {
      std::array<std::uint8_t, 16> address{};
      read = co_await read_field(stream, address, "Failed to read IPv6 address");
      if (!read) co_return utils::fail(std::move(read).error());
      request.host = ipv6_host(address);
      break;
    }
  }
  std::array<std::uint8_t, 2> port{};
  read = co_await read_field(stream, port, "Failed to read port");
  if (!read) co_return utils::fail(std::move(read).error());
  request.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  VANTREL_LOG_DEBUG(protocol_log(), "SOCKS5 request parsed: address_type={} command={}, target={}:{}",
                    request.address_type, request.command, request.host, request.port);
  co_return request;
}

Awaitable<Result<void>> send_socks5_reply(utils::EngineStream& stream, Socks5Reply reply, std::string_view bind_host,
                                          std::uint16_t bind_port) {
  // 4 + the longest address (a name of 255 bytes and its length) + 2.
  std::array<std::uint8_t, 4 + 256 + 2> message{kVersion, to_byte(reply), 0x00};
  std::size_t size = 3;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(bind_host), ec);
  if (!ec && address.is_v4()) {
    message[size++] = to_byte(Socks5AddressType::IPv4);
    for (std::uint8_t b : address.to_v4().to_bytes()) message[size++] = b;
  } else if (!ec && address.is_v6()) {
    message[size++] = to_byte(Socks5AddressType::IPv6);
    for (std::uint8_t b : address.to_v6().to_bytes()) message[size++] = b;
  } else {
    const std::size_t length = std::min<std::size_t>(bind_host.size(), 255);
    message[size++] = to_byte(Socks5AddressType::DomainName);
    message[size++] = static_cast<std::uint8_t>(length);
    for (std::size_t i = 0; i < length; ++i) message[size++] = static_cast<std::uint8_t>(bind_host[i]);
  }
  message[size++] = static_cast<std::uint8_t>(bind_port >> 8);
  message[size++] = static_cast<std::uint8_t>(bind_port & 0xff);
  auto sent = co_await send_message(stream, std::span(message).first(size), "Failed to send response",
                                    "Failed to flush response");
  if (!sent) co_return utils::fail(std::move(sent).error());
  VANTREL_LOG_DEBUG(protocol_log(), "SOCKS5 response sent: reply={}, bind={}:{}", reply, bind_host, bind_port);
  co_return Result<void>{};
}

}  // namespace vantrel::protocols::socks5
