#include "crypto/pem.hpp"

#include <gtest/gtest.h>

namespace vantrel::crypto {
namespace {

// "MIIB" is base64 of 0x30 0x82 0x01: any bytes do, the DER is not parsed.
constexpr std::string_view kBody = "MIIBAA==";
const Der kBodyBytes{0x30, 0x82, 0x01, 0x00};

std::string block(std::string_view label, std::string_view body = kBody) {
  return "-----BEGIN " + std::string(label) + "-----\n" + std::string(body) + "\n-----END " + std::string(label) +
         "-----\n";
}

TEST(PemReader, CertificateFirstBlockDecidesEvenWhenACertificateFollows) {
  struct Case {
    std::string text;
    std::string error;  // empty: the DER is kBodyBytes
  };
  const Case cases[] = {
      {block("CERTIFICATE"), ""},
      {"leading text\r\n" + block("CERTIFICATE") + "trailing", ""},
      {"-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAA==\r\n-----END CERTIFICATE-----\r\n", ""},
      {block("PRIVATE KEY") + block("CERTIFICATE"), "Certificate generation failed: Invalid certificate PEM tag"},
      {"no block here", "Certificate generation failed: Failed to parse certificate PEM: no PEM block found"},
      {"-----BEGIN CERTIFICATE-----\nMIIBAA==\n", "Certificate generation failed: Failed to parse certificate PEM: "
                                                 "no END line for CERTIFICATE"},
      {block("CERTIFICATE", "MI*B"), "Certificate generation failed: Failed to parse certificate PEM: "
                                     "Invalid symbol 42, offset 2."},
  };
  for (const auto& c : cases) {
    const auto der = parse_certificate_pem(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(der.has_value()) << c.text << der.error();
      EXPECT_EQ(*der, kBodyBytes);
    } else {
      ASSERT_FALSE(der.has_value()) << c.text;
      EXPECT_EQ(der.error().to_string(), c.error);
    }
  }
}

TEST(PemReader, PrivateKeyFormComesFromTheLabel) {
  for (auto [label, form] : {std::pair{"PRIVATE KEY", PrivateKeyForm::Pkcs8},
                             std::pair{"EC PRIVATE KEY", PrivateKeyForm::Sec1},
                             std::pair{"RSA PRIVATE KEY", PrivateKeyForm::Pkcs1}}) {
    const auto key = parse_private_key_pem(block(label));
    ASSERT_TRUE(key.has_value()) << label;
    EXPECT_EQ(key->form, form);
    EXPECT_EQ(key->der, kBodyBytes);
  }
  const auto encrypted = parse_private_key_pem(block("ENCRYPTED PRIVATE KEY"));
  ASSERT_FALSE(encrypted.has_value());
  EXPECT_EQ(encrypted.error().to_string(),
            "Certificate generation failed: Unsupported private key format: ENCRYPTED PRIVATE KEY");
  EXPECT_EQ(parse_private_key_pem("").error().to_string(),
            "Certificate generation failed: Failed to parse private key PEM: no PEM block found");
}

TEST(PemReader, EncapsulatedHeadersAreSkipped) {
  const auto key = parse_private_key_pem(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nMIIBAA==\n"
      "-----END RSA PRIVATE KEY-----\n");
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->der, kBodyBytes);
}

TEST(PemWriter, LinesOfSixtyFourCharactersReadBack) {
  Der der(100);
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
  const std::string pem = to_pem("CERTIFICATE", der);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(pem.find('\n', 28) - 28, 64u) << "the first body line is 64 characters";
  const auto back = parse_certificate_pem(pem);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, der);
}

}  // namespace
}  // namespace vantrel::crypto
