#include "crypto/manager.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "crypto/cert_commands.hpp"
#include "crypto/root_ca.hpp"
#include "crypto/tests/crypto_test_support.hpp"
#include "support/fake_trust_store.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace vantrel::crypto {
namespace {

using namespace testing;

class Manager : public ::testing::Test {
 protected:
  Manager() { folders_.home = home_.path(); }

  CertificateManager make(const platform::Folders& folders) {
    auto made = CertificateManager::create(folders, store_);
    EXPECT_TRUE(made.has_value()) << made.error();
    return *made;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test::run_until_done(io_, std::move(task));
  }
  std::shared_ptr<const DomainCertEntry> entry(const CertificateManager& m, std::string_view host) {
    auto got = run(m.domain_cert_entry(host));
    EXPECT_TRUE(got.has_value()) << host << ": " << got.error();
    return got ? *got : nullptr;
  }
  fs::path certs() const { return home_.path() / ".vantrel" / "certs"; }

  boost::asio::io_context io_;
  TempDir home_;
  FakeFolders folders_;
  std::shared_ptr<testing_support::FakeTrustStore> store_ = std::make_shared<testing_support::FakeTrustStore>();
};

TEST_F(Manager, CreatingLoadsTheRootOfTheFilesOrMakesOne) {
  const auto first = make(folders_);
  EXPECT_EQ(read_file(certs() / "root_ca.crt"), first.root_ca().cert_pem);
  const auto second = make(folders_);
  EXPECT_EQ(second.root_ca(), first.root_ca());
  write_file(certs() / "root_ca.key", "broken");
  const auto broken = CertificateManager::create(folders_, store_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().to_string().starts_with("Certificate generation failed: Unusable root CA in "));
}

TEST_F(Manager, AnEntryIsTheHostsPairWithTheRootAndIsSharedByItsSpellings) {
  const auto m = make(folders_);
  const auto e = entry(m, "Shop.Example:443");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ca_cert_pem, m.root_ca().cert_pem);
  Cert leaf = read_cert(e->cert_pem);
  EXPECT_EQ(alt_names(leaf.get()), (std::vector<std::string>{"DNS:shop.example", "DNS:*.shop.example"}));
  EXPECT_EQ(entry(m, "shop.example"), e) << "a memory hit";
  const auto copy = m;
  EXPECT_EQ(entry(copy, "SHOP.example"), e) << "copies share the cache";
  EXPECT_EQ(entry(m, "[::1]:8443"), entry(m, "::1"));
  Cert v6 = read_cert(entry(m, "::1")->cert_pem);
  EXPECT_EQ(alt_names(v6.get()), (std::vector<std::string>{"IP:::1"}));

  const auto refused = run(m.domain_cert_entry("evil/../root_ca"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with("Certificate generation failed: Invalid domain name: "));
  EXPECT_FALSE(run(m.domain_cert_entry("root_ca:443")).has_value());
  EXPECT_EQ(m.cached_entry("root_ca"), nullptr);
}

TEST_F(Manager, TheLeastRecentlyUsedOfAThousandHostsMakesRoom) {
  const FakeFolders no_disk;  // every pair is made in memory only
  const auto m = make(folders_);
  const auto memory_only = CertificateManager::with_root(m.root_ca(), no_disk, store_).value();
  auto host = [](int i) { return "h" + std::to_string(i) + ".example"; };
  for (int i = 0; i < static_cast<int>(kDomainCertCacheCapacity); ++i) ASSERT_TRUE(entry(memory_only, host(i)));
  ASSERT_TRUE(memory_only.cached_entry(host(0))) << "h0 is now the most recent";
  ASSERT_TRUE(entry(memory_only, host(1000)));
  EXPECT_EQ(memory_only.cached_entry(host(1)), nullptr) << "h1 was the least recently used";
  for (int i : {0, 2, 999, 1000}) EXPECT_NE(memory_only.cached_entry(host(i)), nullptr) << host(i);
}

TEST_F(Manager, TheRootInMemoryStaysWhateverHappensToItsFiles) {
  const auto m = make(folders_);
  const RootCa in_memory = m.root_ca();
  fs::remove_all(certs());
  EXPECT_EQ(m.root_ca_pem(), in_memory.cert_pem);
  const auto replaced = load_or_generate_root_ca(folders_).value();
  EXPECT_NE(replaced, in_memory);
  EXPECT_EQ(m.root_ca_pem(), in_memory.cert_pem);
  const auto e = entry(m, "shop.example");
  Cert leaf = read_cert(e->cert_pem);
  Cert root = read_cert(in_memory.cert_pem);
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(root.get())), 1) << "signed by the root in memory";
}

TEST_F(Manager, StatusDescribesTheRootInUseWhateverTheLevel) {
  const auto m = make(folders_);
  const std::string fingerprint = cert_sha1_fingerprint(m.root_ca().cert_pem).value();
  // The path a user copies the root from by hand, the real one.
  const std::string path = (certs() / "root_ca.crt").string();
  for (auto level : {std::optional<KeychainLevel>(), std::optional(KeychainLevel::User),
                     std::optional(KeychainLevel::System)}) {
    EXPECT_EQ(run(check_root_ca_status(m, level)), (CertificateStatus{false, false, fingerprint, "linux", path}));
  }
  // Another root's file on disk changes nothing: the one in memory signs.
  fs::remove_all(certs());
  const auto other = load_or_generate_root_ca(folders_).value();
  store_->trust(other.cert_pem);
  EXPECT_EQ(run(m.certificate_status(std::nullopt)), (CertificateStatus{false, false, fingerprint, "linux", path}));
  store_->trust(m.root_ca().cert_pem);
  EXPECT_EQ(run(m.certificate_status(std::nullopt)), (CertificateStatus{true, true, fingerprint, "linux", path}));
}

TEST_F(Manager, InstallPutsTheRootInMemoryIntoTheStoreAndRestoresMissingFiles) {
  const auto m = make(folders_);
  fs::remove_all(certs());
  testing_support::LogCapture log;
  const std::string installed =
      "Root CA installed in the NSS database /fake/nssdb (Chromium and other NSS programs; Firefox keeps its own) "
      "and in /fake/trust. curl and other OpenSSL programs need --cacert " +
      (certs() / "root_ca.crt").string() + " or the system bundle";
  EXPECT_EQ(run(install_root_ca(m)), installed);
  EXPECT_TRUE(log.contains("install_root_ca command invoked"));
  EXPECT_EQ(read_file(certs() / "root_ca.crt"), m.root_ca().cert_pem);
  EXPECT_EQ(read_file(certs() / "root_ca.key"), m.root_ca().key_pem);
  EXPECT_EQ(store_->added(), std::vector<std::string>{m.root_ca().cert_pem});
  EXPECT_EQ(run(install_root_ca(m)), installed) << "twice";
  const auto status = run(check_root_ca_status(m, std::nullopt));
  EXPECT_TRUE(status.installed && status.trusted);

  store_->refuse_adds(utils::ProxyError::other("certutil exited with status 255: bad database"));
  EXPECT_EQ(run(install_root_ca(m)), std::unexpected(std::string(
      "Failed to install root CA: Certificate generation failed: Failed to install root CA on Linux: certutil exited "
      "with status 255: bad database")));
  const FakeFolders nowhere;
  const auto homeless = CertificateManager::with_root(m.root_ca(), nowhere, store_).value();
  EXPECT_EQ(run(install_root_ca(homeless)),
            std::unexpected(std::string("Failed to install root CA: Internal error: Could not determine home directory")));
}

// Without certutil no browser can be made to trust the root: nothing is
// installed (the user-scope copy alone would turn interception on), and the
// answer says so and what works meanwhile.
TEST_F(Manager, WithoutTheNssToolsNothingIsInstalledAndTheAnswerSaysWhy) {
  const auto m = make(folders_);
  store_->without_nss();
  const auto refused = run(install_root_ca(m));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Failed to install root CA: Root CA not installed: browsers trust it only "
            "through their NSS database, and certutil (Debian package libnss3-tools) is not installed. Install it and "
            "try again; curl and other OpenSSL programs can use --cacert " +
                (certs() / "root_ca.crt").string() + " now");
  EXPECT_TRUE(store_->added().empty());
  const auto status = run(check_root_ca_status(m, std::nullopt));
  EXPECT_FALSE(status.installed || status.trusted);
}

TEST_F(Manager, OnTheRuntimeEntriesAndStatusComeThroughTheBlockingPool) {
  const auto m = make(folders_);
  utils::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  auto got = utils::block_on(runtime, m.domain_cert_entry("runtime.example"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(m.cached_entry("runtime.example"), *got);
  EXPECT_EQ(utils::block_on(runtime, m.certificate_status(std::nullopt)).installed, false);
}

TEST_F(Manager, ManyConnectionsAtOnceGetPairsOfTheirOwnSignedByTheRoot) {
  const auto m = make(folders_);
  utils::Runtime runtime({.io_threads = 4, .blocking_threads = 4});
  std::vector<std::string> hosts;
  for (int i = 0; i < 64; ++i) hosts.push_back("h" + std::to_string(i % 16) + ".example");
  std::vector<std::future<utils::Result<std::shared_ptr<const DomainCertEntry>>>> results;
  for (const auto& host : hosts) {
    results.push_back(boost::asio::co_spawn(runtime.executor(), m.domain_cert_entry(host), boost::asio::use_future));
  }
  Cert root = read_cert(m.root_ca().cert_pem);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto got = results[i].get();
    ASSERT_TRUE(got.has_value()) << hosts[i] << ": " << got.error();
    Cert leaf = read_cert((*got)->cert_pem);
    Key key = read_key((*got)->key_pem);
    ASSERT_TRUE(leaf && key) << hosts[i];
    EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(root.get())), 1) << hosts[i];
    EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1) << hosts[i];
    EXPECT_EQ(alt_names(leaf.get()).front(), "DNS:" + hosts[i]);
  }
  for (int i = 0; i < 16; ++i) {
    const std::string host = "h" + std::to_string(i) + ".example";
    const auto cached = m.cached_entry(host);
    ASSERT_TRUE(cached) << host;
    EXPECT_EQ(read_file(certs() / (host + ".crt")).empty(), false) << host;
  }
}

}  // namespace
}  // namespace vantrel::crypto
