// PEM text in and out: certificates and keys are kept and passed around as PEM
// and become DER only where OpenSSL takes them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace vantrel::crypto {

using Der = std::vector<std::uint8_t>;

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  Der der;
};

// The first block of `text`: "-----BEGIN <label>-----", a base64 body (RFC 1421
// header lines allowed), "-----END <label>-----"; text around it is ignored.
// The error is the reader's own text.
std::expected<PemBlock, std::string> first_pem_block(std::string_view text);

// `der` as one PEM block with 64-character lines, ending in a line feed.
std::string to_pem(std::string_view label, std::span<const std::uint8_t> der);

// The DER of the certificate in `text` (the DER itself is not parsed).
utils::Result<Der> parse_certificate_pem(std::string_view text);

enum class PrivateKeyForm : std::uint8_t { Pkcs1, Sec1, Pkcs8 };

struct PrivateKeyDer {
  PrivateKeyForm form;
  Der der;
};

// The key in `text`, tagged by its PEM label: "PRIVATE KEY" (PKCS#8),
// "EC PRIVATE KEY" (SEC1), "RSA PRIVATE KEY" (PKCS#1).
utils::Result<PrivateKeyDer> parse_private_key_pem(std::string_view text);

}  // namespace vantrel::crypto
