#include "crypto/cert_status.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "platform/text_file.hpp"
#include "utils/base64.hpp"

namespace vantrel::crypto {

std::string to_ipc_body(const CertificateStatus& status) { return json::to_json(status); }

std::optional<std::string> cert_sha1_fingerprint(std::string_view pem) {
  std::string body;
  body.reserve(pem.size());
  while (!pem.empty()) {
    const std::size_t eol = pem.find('\n');
    std::string_view line = pem.substr(0, eol);
    pem = eol == std::string_view::npos ? std::string_view() : pem.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with('-')) body.append(line);
  }
  const auto der = utils::base64_decode(body);
  if (!der) return std::nullopt;
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(der->data(), der->size(), md);
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : md) fmt::format_to(std::back_inserter(out), "{:02X}", b);
  return out;
}

bool find_cert_in_root_store(const platform::TrustStore& store, std::string_view thumbprint) {
  std::string digits;
  for (char c : thumbprint) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) digits.push_back(c);
    if (c >= 'a' && c <= 'f') digits.push_back(static_cast<char>(c - 'a' + 'A'));
  }
  // A SHA-1 thumbprint is 20 bytes; anything else is in no store.
  platform::Thumbprint sha1{};
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() != 2 * sha1.size()) return false;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  for (std::size_t i = 0; i < sha1.size(); ++i) {
    sha1[i] = static_cast<std::uint8_t>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
  }
  return store.contains(sha1);
}

bool is_root_ca_trusted(const platform::TrustStore& store, const std::filesystem::path& cert_file) {
  const auto text = platform::read_text_file(cert_file);
  if (!text) return false;
  const auto fingerprint = cert_sha1_fingerprint(*text);
  return fingerprint && find_cert_in_root_store(store, *fingerprint);
}

}  // namespace vantrel::crypto
