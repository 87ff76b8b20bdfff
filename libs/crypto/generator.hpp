// Making certificates: the root authority (self-signed, P-256) and the host
// certificates it signs for intercepted TLS, the checks a stored pair must pass
// before it is used, and the SPKI fingerprint that browsers are told to trust.
// Every extension is built from OpenSSL's structures, never from config text.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/pem.hpp"
#include "utils/error.hpp"

namespace vantrel::crypto {

// The authority in memory: its certificate ("CERTIFICATE") and key
// ("PRIVATE KEY", PKCS#8) as PEM. Never changed once built.
struct RootCa {
  std::string cert_pem;
  std::string key_pem;

  friend bool operator==(const RootCa&, const RootCa&) = default;
};

// A certificate and its key, both PEM.
struct CertKeyPem {
  std::string cert_pem;
  std::string key_pem;
};

// Seconds between notBefore and notAfter.
inline constexpr long kRootValiditySecs = 315'360'000;  // 3650 days
inline constexpr long kHostValiditySecs = 31'536'000;   // 365 days

// A new root authority; writes nothing. CertificateGenerationFailed with
// OpenSSL's text when a step fails.
utils::Result<RootCa> generate_root_ca();

// The root parsed once for signing: its key, subject and key identifier.
// Immutable, so one instance serves every connection at once.
class IssuingRoot {
 public:
  // Fails with CertificateGenerationFailed when either text does not parse or
  // the key does not belong to the certificate.
  static utils::Result<std::shared_ptr<const IssuingRoot>> parse(const RootCa& root);

  ~IssuingRoot();
  IssuingRoot(const IssuingRoot&) = delete;
  IssuingRoot& operator=(const IssuingRoot&) = delete;

  // A new certificate with a new P-256 key for `host`, a cache key (see
  // host_certs.hpp): a DNS name or an IP address literal.
  utils::Result<CertKeyPem> issue(std::string_view host) const;

  // Why a stored pair cannot be served as it is (unreadable, past its
  // notAfter at `now`, not signed by this root, key not its own), or nullopt
  // when it can.
  std::optional<std::string> stored_pair_defect(std::string_view cert_pem, std::string_view key_pem,
                                                std::time_t now) const;

  struct Impl;

 private:
  explicit IssuingRoot(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// base64 of the SHA-256 of the DER SubjectPublicKeyInfo of the certificate in
// the first PEM block of `pem` (44 characters).
utils::Result<std::string> calculate_spki_fingerprint(std::string_view pem);

}  // namespace vantrel::crypto
