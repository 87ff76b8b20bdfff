#include "protocols/engines/socks5/protocol.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using namespace vantrel::protocols::socks5;
using vantrel::utils::ProxyError;

std::span<const std::uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Socks5Codes, BytesAndLogNames) {
  EXPECT_EQ(to_byte(Socks5AuthMethod::NoAuth), 0x00);
  EXPECT_EQ(to_byte(Socks5AuthMethod::UsernamePassword), 0x02);
  EXPECT_EQ(to_byte(Socks5AuthMethod::NoAcceptable), 0xff);
  EXPECT_EQ(to_byte(Socks5Reply::Succeeded), 0x00);
  EXPECT_EQ(to_byte(Socks5Reply::TtlExpired), 0x06);
  EXPECT_EQ(to_byte(Socks5Reply::AddressTypeNotSupported), 0x08);
  EXPECT_EQ(fmt::format("{} {} {} {}", Socks5Command::UdpAssociate, Socks5AddressType::IPv6,
                        Socks5AuthMethod::NoAcceptable, Socks5Reply::HostUnreachable),
            "UdpAssociate IPv6 NoAcceptable HostUnreachable");
}

TEST(Socks5Codes, EveryByteConvertsOrFailsWithItsHexForm) {
  for (unsigned v = 0; v <= 0xff; ++v) {
    const auto byte = static_cast<std::uint8_t>(v);
    SCOPED_TRACE(v);
    const auto command = try_from<Socks5Command>(byte);
    if (v >= 0x01 && v <= 0x03) {
      ASSERT_TRUE(command);
      EXPECT_EQ(to_byte(*command), byte);
    } else {
      ASSERT_FALSE(command);
      EXPECT_EQ(command.error().kind(), ProxyError::Kind::InvalidSocks5Request);
      EXPECT_EQ(command.error().text(), fmt::format("Unknown command: 0x{:02x}", v));
    }
    const auto address = try_from<Socks5AddressType>(byte);
    if (v == 0x01 || v == 0x03 || v == 0x04) {
      ASSERT_TRUE(address);
      EXPECT_EQ(to_byte(*address), byte);
    } else {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().kind(), ProxyError::Kind::InvalidSocks5Request);
      EXPECT_EQ(address.error().text(), fmt::format("Unknown address type: 0x{:02x}", v));
    }
  }
  EXPECT_EQ(try_from<Socks5Command>(0x00).error().to_string(), "Invalid SOCKS5 request: Unknown command: 0x00");
  EXPECT_EQ(try_from<Socks5Command>(0xab).error().text(), "Unknown command: 0xab");
  EXPECT_EQ(try_from<Socks5Command>(0xff).error().text(), "Unknown command: 0xff");
  EXPECT_EQ(try_from<Socks5AddressType>(0x02).error().to_string(),
            "Invalid SOCKS5 request: Unknown address type: 0x02");
}

TEST(Socks5Credentials, ConfiguredPairMustMatchExactly) {
  const Socks5AuthConfig config{"Alice", "s3cret", true};
  struct Case {
    std::string_view user, pass;
    bool accepted;
  };
  const Case cases[] = {
      {"Alice", "s3cret", true},   {"alice", "s3cret", false},  {"Alice", "", false},
      {"Alice", "s3cret ", false}, {"Alice", "s3cre", false},   {"Alice", "S3cret", false},
      {"", "", false},             {"s3cret", "Alice", false},  {std::string_view("Alice\0", 6), "s3cret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + std::string(c.pass));
    EXPECT_EQ(check_socks5_credentials(b(c.user), b(c.pass), config), c.accepted);
  }
  // The same holds with require_auth off: configured credentials are always checked.
  EXPECT_FALSE(check_socks5_credentials(b("alice"), b("s3cret"), Socks5AuthConfig{"Alice", "s3cret", false}));
  // Empty configured values are compared like any other.
  EXPECT_TRUE(check_socks5_credentials(b(""), b(""), Socks5AuthConfig{"", "", true}));
  EXPECT_FALSE(check_socks5_credentials(b("x"), b(""), Socks5AuthConfig{"", "", true}));
  // Bytes that are not UTF-8 are compared as bytes.
  const std::string binary("\xff\x00\x80", 3);
  EXPECT_TRUE(check_socks5_credentials(b(binary), b(binary), Socks5AuthConfig{binary, binary, true}));
}

TEST(Socks5Credentials, IncompleteConfigurationFollowsRequireAuth) {
  const Socks5AuthConfig configs[] = {
      {std::nullopt, std::nullopt, false}, {"user", std::nullopt, false}, {std::nullopt, "pass", false},
      {std::nullopt, std::nullopt, true},  {"user", std::nullopt, true},  {std::nullopt, "pass", true},
  };
  for (const auto& config : configs) {
    SCOPED_TRACE(config.require_auth);
    for (const auto& [user, pass] : {std::pair{"user", "pass"}, std::pair{"", ""}, std::pair{"x", "y"}}) {
      EXPECT_EQ(check_socks5_credentials(b(user), b(pass), config), !config.require_auth);
    }
  }
}

}  // namespace
