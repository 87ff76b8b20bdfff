// Whether the root authority is trusted on this machine: the status the
// interception gate and the status command read, and the thumbprint tests
// behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/trust_store.hpp"
#include "utils/json/record.hpp"

namespace vantrel::crypto {

namespace json = utils::json;

// The trust scope the interface may name. It changes nothing here: the
// status covers both scopes and the install goes to the user's.
enum class KeychainLevel : std::uint8_t { User, System };
constexpr auto describe(json::Tag<KeychainLevel>) {
  return json::unit_enum<KeychainLevel>("KeychainLevel", "user", "system");
}

struct CertificateStatus {
  bool installed = false;  // the root's thumbprint is in a trust store
  bool trusted = false;    // the same, asked only when installed
  std::string fingerprint;  // SHA-1, 40 upper-case hex digits; empty when unknown
  std::string platform = "linux";
  // Where the root's certificate file is (or will be written): what a user
  // copies into the system's store by hand. Empty when the home folder is
  // unknown.
  std::string cert_path;

  friend bool operator==(const CertificateStatus&, const CertificateStatus&) = default;
};
constexpr auto describe(json::Tag<CertificateStatus>) {
  return json::record<CertificateStatus>("CertificateStatus", json::required("installed", &CertificateStatus::installed),
                                         json::required("trusted", &CertificateStatus::trusted),
                                         json::required("fingerprint", &CertificateStatus::fingerprint),
                                         json::required("platform", &CertificateStatus::platform),
                                         json::required("cert_path", &CertificateStatus::cert_path));
}

// The reply body of the status command: one compact JSON object.
std::string to_ipc_body(const CertificateStatus& status);

// SHA-1 of the DER in a PEM text, as 40 upper-case hex digits: the lines
// that do not begin with '-' joined and read as canonical base64. nullopt
// when they do not decode.
std::optional<std::string> cert_sha1_fingerprint(std::string_view pem);

// Whether the store holds the certificate of this thumbprint text (hex digits
// of either case; other characters such as ':' and spaces are ignored). An
// empty or odd count of digits is false without asking the store.
bool find_cert_in_root_store(const platform::TrustStore& store, std::string_view thumbprint);

// The same for the certificate in a file; any failure is false.
bool is_root_ca_trusted(const platform::TrustStore& store, const std::filesystem::path& cert_file);

}  // namespace vantrel::crypto
