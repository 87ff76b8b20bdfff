// Where the user's system keeps the certificate authorities it trusts. The
// user scope is ~/.vantrel/trust/<SHA-1>.crt plus the user's NSS database
// (what Chromium and Firefox read) through `certutil` when it is installed;
// the machine scope is the system CA bundle, read only. `TrustStore` is the
// seam for tests and for other platforms.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/dirs.hpp"
#include "utils/error.hpp"

namespace vantrel::platform {

// SHA-1 of a certificate's DER.
using Thumbprint = std::array<std::uint8_t, 20>;

// Where a root added to the user scope goes: the copy's folder, and the
// user's NSS database when `certutil` is there to reach it (none: no browser
// would trust the root).
struct UserRootPlaces {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> nss_db;
};

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  virtual UserRootPlaces user_root_places() const = 0;
  // Whether a certificate with this thumbprint is trusted, in the user scope or
  // the machine scope; in the NSS database under any nickname, with the trust
  // of a certificate authority for TLS. Blocking; every failure reads as false.
  virtual bool contains(const Thumbprint& sha1) const = 0;
  // Adds the certificate of `cert_pem` to the user scope; adding it again
  // replaces the copy. Blocking. A failure leaves nothing half added.
  virtual utils::Result<void> add_user_root(std::string_view cert_pem) = 0;
};

struct LinuxTrustStoreOptions {
  std::filesystem::path user_dir;  // the <SHA-1>.crt files; empty: no user folder
  std::filesystem::path nss_db;    // the user's NSS database folder
  std::optional<std::filesystem::path> certutil;  // nullopt: NSS is left alone
  std::filesystem::path system_bundle;           // the machine scope
};

std::shared_ptr<TrustStore> linux_trust_store(LinuxTrustStoreOptions options);

// The user's own: ~/.vantrel/trust, ~/.pki/nssdb, `certutil` found in PATH,
// and the bundle OpenSSL reads by default ($SSL_CERT_FILE when set).
LinuxTrustStoreOptions system_trust_store_options(const Folders& folders);

}  // namespace vantrel::platform
