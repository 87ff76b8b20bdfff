// The one object through which the proxy reaches its root authority: the root
// in memory (fixed for the life of the process), the memory cache of the last
// 1000 host certificates, and the trust status of the root. Copies share all
// of it; the proxy manager builds one at start-up and hands out copies.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "crypto/cert_status.hpp"
#include "crypto/generator.hpp"
#include "platform/dirs.hpp"
#include "platform/trust_store.hpp"
#include "utils/error.hpp"

namespace vantrel::crypto {

// What the TLS accept needs to present a host: its certificate and key, and
// the root that signed it (the chain's second certificate).
struct DomainCertEntry {
  std::string cert_pem;
  std::string key_pem;     // PKCS#8
  std::string ca_cert_pem;  // the root's certificate when the entry was made
};

inline constexpr std::size_t kDomainCertCacheCapacity = 1000;

class CertificateManager {
 public:
  // The root from load_or_generate_root_ca, an empty cache, and the trust
  // store of the user's system. Fails as load_or_generate_root_ca fails.
  static utils::Result<CertificateManager> create(const platform::Folders& folders = platform::system_folders());
  // The same with the given trust store.
  static utils::Result<CertificateManager> create(const platform::Folders& folders,
                                                  std::shared_ptr<platform::TrustStore> trust_store);
  // A manager of the given root, which must be a certificate and its key.
  // `folders` must outlive every copy.
  static utils::Result<CertificateManager> with_root(RootCa root, const platform::Folders& folders,
                                                     std::shared_ptr<platform::TrustStore> trust_store);

  const RootCa& root_ca() const noexcept;
  // A copy of the root certificate in memory (not the file): what the
  // download page serves.
  std::string root_ca_pem() const { return root_ca().cert_pem; }
  const platform::Folders& folders() const noexcept;
  platform::TrustStore& trust_store() const noexcept;

  // The host's entry: from the memory cache, else from the disk cache or new
  // (made off the I/O thread when the caller runs on the runtime), then kept
  // in the memory cache. The host is normalised first (normalize_cert_domain);
  // a host that makes no valid key fails with "Invalid domain name: ...".
  // `host` is read when the task first runs: it must outlive the co_await.
  boost::asio::awaitable<utils::Result<std::shared_ptr<const DomainCertEntry>>> domain_cert_entry(
      std::string_view host) const;
  // The memory cache alone (a hit becomes the most recently used entry).
  std::shared_ptr<const DomainCertEntry> cached_entry(std::string_view key) const;

  // The status of the root in memory; never fails. The level changes nothing.
  boost::asio::awaitable<CertificateStatus> certificate_status(std::optional<KeychainLevel> level) const;

  struct State;

 private:
  explicit CertificateManager(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Puts the root in memory into the user's trust store; writes the root files
// from memory first when "root_ca.crt" is missing. Blocking.
// CertificateGenerationFailed "Failed to install root CA on Linux: ..." when
// the store refuses it; the failures of the path and the file writes as they
// are.
// What was installed where, or why nothing was.
utils::Result<std::string> install_root_ca_linux(const CertificateManager& manager);

}  // namespace vantrel::crypto
