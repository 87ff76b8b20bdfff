#pragma once
// A trust store in memory: the thumbprints it trusts, the certificates added
// to it, and a failure to answer adds with.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/trust_store.hpp"

namespace vantrel::testing_support {

// The thumbprint of the first certificate of a PEM text (zeros when none).
inline platform::Thumbprint thumbprint_of(std::string_view pem) {
  platform::Thumbprint sha1{};
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned int length = 0;
    X509_digest(cert, EVP_sha1(), sha1.data(), &length);
    X509_free(cert);
  }
  BIO_free(bio);
  return sha1;
}

class FakeTrustStore final : public platform::TrustStore {
 public:
  platform::UserRootPlaces user_root_places() const override {
    std::lock_guard lock(mu_);
    return places_;
  }
  // No NSS database: as when certutil is missing.
  void without_nss() {
    std::lock_guard lock(mu_);
    places_.nss_db.reset();
  }

  bool contains(const platform::Thumbprint& sha1) const override {
    std::lock_guard lock(mu_);
    ++lookups_;
    return trusted_.count(sha1) != 0;
  }

  utils::Result<void> add_user_root(std::string_view cert_pem) override {
    std::lock_guard lock(mu_);
    if (refusal_) return utils::fail(*refusal_);
    added_.emplace_back(cert_pem);
    trusted_.insert(thumbprint_of(cert_pem));
    return {};
  }

  void trust(std::string_view cert_pem) {
    std::lock_guard lock(mu_);
    trusted_.insert(thumbprint_of(cert_pem));
  }
  void refuse_adds(utils::ProxyError error) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(error);
  }
  std::vector<std::string> added() const {
    std::lock_guard lock(mu_);
    return added_;
  }
  int lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

 private:
  mutable std::mutex mu_;
  std::set<platform::Thumbprint> trusted_;
  std::vector<std::string> added_;
  std::optional<utils::ProxyError> refusal_;
  mutable int lookups_ = 0;
  platform::UserRootPlaces places_{"/fake/trust", std::filesystem::path("/fake/nssdb")};
};

}  // namespace vantrel::testing_support
