#include "crypto/manager.hpp"

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "crypto/blocking_work.hpp"
#include "crypto/cert_files.hpp"
#include "crypto/host_certs.hpp"
#include "crypto/root_ca.hpp"

namespace vantrel::crypto {

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Least recently used first out; the front is the most recent.
class EntryLru {
 public:
  using Entry = std::shared_ptr<const DomainCertEntry>;

  Entry find(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void insert(std::string key, Entry entry) {
    if (const auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(entry);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (order_.size() >= kDomainCertCacheCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(entry));
    index_.emplace(std::move(key), order_.begin());
  }

 private:
  std::list<std::pair<std::string, Entry>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Entry>>::iterator, StringHash, std::equal_to<>>
      index_;
};

}  // namespace

struct CertificateManager::State {
  RootCa root;
  std::shared_ptr<const IssuingRoot> issuer;
  const platform::Folders* folders;
  std::shared_ptr<platform::TrustStore> trust_store;
  // Held for one lookup or one insert, never across a suspension.
  mutable std::mutex mu;
  mutable EntryLru cache;
};

utils::Result<CertificateManager> CertificateManager::create(const platform::Folders& folders) {
  return create(folders, platform::linux_trust_store(platform::system_trust_store_options(folders)));
}

utils::Result<CertificateManager> CertificateManager::create(const platform::Folders& folders,
                                                             std::shared_ptr<platform::TrustStore> trust_store) {
  auto root = load_or_generate_root_ca(folders);
  if (!root) return utils::fail(std::move(root.error()));
  return with_root(std::move(*root), folders, std::move(trust_store));
}

utils::Result<CertificateManager> CertificateManager::with_root(RootCa root, const platform::Folders& folders,
                                                                std::shared_ptr<platform::TrustStore> trust_store) {
  auto issuer = IssuingRoot::parse(root);
  if (!issuer) return utils::fail(std::move(issuer.error()));
  auto state = std::make_shared<State>();
  state->root = std::move(root);
  state->issuer = std::move(*issuer);
  state->folders = &folders;
  state->trust_store = std::move(trust_store);
  return CertificateManager(std::move(state));
}

const RootCa& CertificateManager::root_ca() const noexcept { return state_->root; }
const platform::Folders& CertificateManager::folders() const noexcept { return *state_->folders; }
platform::TrustStore& CertificateManager::trust_store() const noexcept { return *state_->trust_store; }

std::shared_ptr<const DomainCertEntry> CertificateManager::cached_entry(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  return state_->cache.find(key);
}

boost::asio::awaitable<utils::Result<std::shared_ptr<const DomainCertEntry>>> CertificateManager::domain_cert_entry(
    std::string_view host) const {
  std::string key = normalize_cert_domain(host);
  if (auto hit = cached_entry(key)) co_return hit;
  if (auto valid = check_cert_domain(key); !valid) co_return utils::fail(std::move(valid.error()));
  // Two connections missing on one host at once may both make one; the later
  // insert wins and each uses its own.
  auto job = [state = state_, key] { return get_or_create_domain_cert(*state->issuer, key, *state->folders); };
  auto pair = co_await detail::off_io_thread(std::move(job));
  if (!pair) co_return utils::fail(std::move(pair.error()));
  auto entry = std::make_shared<const DomainCertEntry>(
      DomainCertEntry{std::move(pair->cert_pem), std::move(pair->key_pem), state_->root.cert_pem});
  {
    std::lock_guard lock(state_->mu);
    state_->cache.insert(std::move(key), entry);
  }
  co_return entry;
}

boost::asio::awaitable<CertificateStatus> CertificateManager::certificate_status(
    std::optional<KeychainLevel> /*level*/) const {
  CertificateStatus status;
  if (auto path = root_ca_cert_path(*state_->folders)) status.cert_path = path->string();
  // The root in use decides, not whatever root_ca.crt holds now.
  status.fingerprint = cert_sha1_fingerprint(state_->root.cert_pem).value_or(std::string());
  if (status.fingerprint.empty()) co_return status;
  auto job = [state = state_, fingerprint = status.fingerprint] {
    return find_cert_in_root_store(*state->trust_store, fingerprint);
  };
  status.installed = co_await detail::off_io_thread(std::move(job));
  // On this platform trust is the installed copy itself: the second test of
  // the same store would say the same.
  status.trusted = status.installed;
  co_return status;
}

utils::Result<std::string> install_root_ca_linux(const CertificateManager& manager) {
  auto path = root_ca_cert_path(manager.folders());
  if (!path) return utils::fail(std::move(path.error()));
  if (!detail::exists(*path)) {
    if (auto written = write_root_ca_files(manager.root_ca(), manager.folders()); !written) {
      return utils::fail(std::move(written.error()));
    }
  }
  // The user-scope copy alone turns interception on, yet no browser reads it:
  // without a way into their database the root is not installed at all.
  const platform::UserRootPlaces places = manager.trust_store().user_root_places();
  if (!places.nss_db) {
    // Nothing failed to be made: the answer is only what was not done and why.
    return utils::fail(utils::ProxyError::other(fmt::format(
        "Root CA not installed: browsers trust it only through their NSS database, and certutil (Debian package "
        "libnss3-tools) is not installed. Install it and try again; curl and other OpenSSL programs can use "
        "--cacert {} now",
        path->string())));
  }
  if (auto added = manager.trust_store().add_user_root(manager.root_ca().cert_pem); !added) {
    return utils::fail(utils::ProxyError::certificate_generation_failed("Failed to install root CA on Linux: " +
                                                                        added.error().description()));
  }
  return fmt::format(
      "Root CA installed in the NSS database {} (Chromium and other NSS programs; Firefox keeps its own) and in {}. "
      "curl and other OpenSSL programs need --cacert {} or the system bundle",
      places.nss_db->string(), places.folder.string(), path->string());
}

}  // namespace vantrel::crypto
