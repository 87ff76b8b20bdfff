#include "crypto/host_certs.hpp"

#include <gtest/gtest.h>

#include "crypto/tests/crypto_test_support.hpp"
#include "support/log_capture.hpp"

namespace vantrel::crypto {
namespace {

using namespace testing;

TEST(CertDomain, NormalisingDropsThePortAndCaseButKeepsIpv6Whole) {
  const std::pair<std::string, std::string> cases[] = {
      {"WWW.Shop.example:8443", "www.shop.example"},
      {"Shop.EXAMPLE:443", "shop.example"},
      {"shop.example", "shop.example"},
      {"10.1.2.3:443", "10.1.2.3"},
      {"[::1]:8443", "::1"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"2001:db8:0:0::1", "2001:db8::1"},
      {"example.com.", "example.com."},
      {"", ""},
  };
  for (const auto& [host, key] : cases) EXPECT_EQ(normalize_cert_domain(host), key) << host;
}

TEST(CertDomain, OnlyDnsNamesAndAddressesMakeAKey) {
  for (std::string_view good : {"shop.example", "*.shop.example", "a_b.example", "xn--bcher-kva.example", "localhost",
                                "10.1.2.3", "::1", "2001:db8::1", "root_ca.example", "a-b.c"}) {
    EXPECT_TRUE(check_cert_domain(good).has_value()) << good;
  }
  const std::string too_long = std::string(250, 'a') + ".com";
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a..b", ".shop", "a/b", "..\\x", "a\\b", "evil\r\nx", std::string_view("nul\0x", 5),
                               "b\xc3\xbc" "cher.de", "*", "a.*.b", "x*.y", "[::1]", "shop.example:443", "fe80::1%eth0",
                               "Shop.example", "a b", std::string_view(too_long)}) {
    const auto checked = check_cert_domain(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_TRUE(checked.error().to_string().starts_with("Certificate generation failed: Invalid domain name: \""))
        << checked.error();
  }
  EXPECT_EQ(check_cert_domain("evil\r\n").error().to_string(),
            "Certificate generation failed: Invalid domain name: \"evil\\x0d\\x0a\" is neither a DNS name nor an IP "
            "address");
  EXPECT_EQ(check_cert_domain("root_ca").error().to_string(),
            "Certificate generation failed: Invalid domain name: \"root_ca\" names the root's own files");
}

class DiskCache : public ::testing::Test {
 protected:
  DiskCache() {
    folders_.home = home_.path();
    root_ = generate_root_ca().value();
    issuer_ = IssuingRoot::parse(root_).value();
  }
  fs::path certs() const { return home_.path() / ".vantrel" / "certs"; }

  TempDir home_;
  FakeFolders folders_;
  RootCa root_;
  std::shared_ptr<const IssuingRoot> issuer_;
};

TEST_F(DiskCache, ANewPairIsStoredPrivatelyAndServedFromDiskAfterwards) {
  const auto made = get_or_create_domain_cert(*issuer_, "shop.example", folders_);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(read_file(certs() / "shop.example.crt"), made->cert_pem);
  EXPECT_EQ(read_file(certs() / "shop.example.key"), made->key_pem);
  EXPECT_EQ(mode_of(certs() / "shop.example.key"), 0600u);
  EXPECT_EQ(mode_of(certs()), 0700u);
  const auto again = get_or_create_domain_cert(*issuer_, "shop.example", folders_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->cert_pem, made->cert_pem);
  EXPECT_EQ(again->key_pem, made->key_pem);
}

TEST_F(DiskCache, AStoredPairTheRootCannotServeIsMadeAnew) {
  const auto current = issuer_->issue("shop.example").value();
  Cert leaf = read_cert(current.cert_pem);
  Key root_key = read_key(root_.key_pem);
  const std::string expired = to_pem(resigned(leaf.get(), root_key.get(), -7200, -1).get());
  const auto other_root = IssuingRoot::parse(generate_root_ca().value()).value()->issue("shop.example").value();
  const auto other_key = issuer_->issue("x.example").value().key_pem;
  const struct {
    const char* what;
    std::optional<std::string> cert;
    std::optional<std::string> key;
  } cases[] = {
      {"past its notAfter", expired, current.key_pem},
      {"from another root", other_root.cert_pem, other_root.key_pem},
      {"key not its own", current.cert_pem, other_key},
      {"key missing", current.cert_pem, std::nullopt},
      {"certificate missing", std::nullopt, current.key_pem},
  };
  for (const auto& c : cases) {
    fs::remove_all(certs());
    if (c.cert) write_file(certs() / "shop.example.crt", *c.cert);
    if (c.key) write_file(certs() / "shop.example.key", *c.key);
    const auto served = get_or_create_domain_cert(*issuer_, "shop.example", folders_);
    ASSERT_TRUE(served.has_value()) << c.what;
    EXPECT_FALSE(issuer_->stored_pair_defect(served->cert_pem, served->key_pem, std::time(nullptr))) << c.what;
    EXPECT_NE(served->cert_pem, c.cert.value_or("")) << c.what;
    EXPECT_EQ(read_file(certs() / "shop.example.crt"), served->cert_pem) << c.what << ": the file is replaced";
    EXPECT_EQ(read_file(certs() / "shop.example.key"), served->key_pem) << c.what;
  }
}

TEST_F(DiskCache, BadNamesAreRefusedWithoutTouchingTheDisk) {
  write_file(certs() / "root_ca.crt", root_.cert_pem);
  write_file(certs() / "root_ca.key", root_.key_pem);
  for (std::string_view bad : {"root_ca", "../x", "a/b", "ctl\x01.example"}) {
    const auto refused = get_or_create_domain_cert(*issuer_, bad, folders_);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().to_string().starts_with("Certificate generation failed: Invalid domain name: "));
    EXPECT_FALSE(write_domain_cert_files(bad, {"c", "k"}, folders_).has_value()) << bad;
  }
  EXPECT_EQ(read_file(certs() / "root_ca.crt"), root_.cert_pem);
  EXPECT_EQ(read_file(certs() / "root_ca.key"), root_.key_pem);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(certs())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u);
  EXPECT_FALSE(fs::exists(home_.path() / ".vantrel" / "x.crt"));
}

TEST_F(DiskCache, AFolderThatCannotBeWrittenStillServesWithAWarning) {
  fs::create_directories(certs());
  ::chmod(certs().c_str(), 0500);
  const int outcome = run_unprivileged({home_.path(), home_.path() / ".vantrel", certs()}, [&] {
    testing_support::LogCapture log;
    const auto served = get_or_create_domain_cert(*issuer_, "shop.example", folders_);
    if (!served) return 1;
    if (!log.contains("Failed to cache domain certificate to disk: Certificate generation failed: Failed to write "
                      "domain key: Permission denied (os error 13)")) {
      fprintf(stderr, "%s", log.joined().c_str());
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(fs::is_empty(certs())) << "no half-written file";
}

}  // namespace
}  // namespace vantrel::crypto
