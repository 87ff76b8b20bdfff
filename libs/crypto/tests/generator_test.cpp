#include "crypto/generator.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "crypto/tests/crypto_test_support.hpp"

namespace vantrel::crypto {
namespace {

using namespace testing;

std::vector<unsigned char> key_digest_prefix(X509* cert) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(bits->data, static_cast<std::size_t>(bits->length), md);
  return {md, md + 20};
}

std::vector<unsigned char> serial_bytes(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  std::vector<unsigned char> out(20);
  BN_bn2binpad(bn, out.data(), 20);
  BN_free(bn);
  return out;
}

std::pair<int, int> validity_days_secs(X509* cert) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  return {days, secs};
}

bool critical(X509* cert, int nid) {
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

std::vector<int> extension_nids(X509* cert) {
  std::vector<int> out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) out.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
  return out;
}

std::vector<unsigned char> bytes(const ASN1_OCTET_STRING* s) {
  return {ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s)};
}

class Generated : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = generate_root_ca();
    ASSERT_TRUE(made.has_value()) << made.error();
    root_ = new RootCa(*made);
    auto parsed = IssuingRoot::parse(*root_);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    issuer_ = new std::shared_ptr<const IssuingRoot>(*parsed);
  }
  static void TearDownTestSuite() {
    delete root_;
    delete issuer_;
  }
  static const RootCa& root() { return *root_; }
  static const IssuingRoot& issuer() { return **issuer_; }

  // Writes PEM texts into a temporary folder for the openssl command.
  std::string file(const std::string& name, const std::string& pem) {
    const auto path = dir_.path() / name;
    platform::testing_support::write_file(path, pem);
    return path.string();
  }

  TempDir dir_;

 private:
  static RootCa* root_;
  static std::shared_ptr<const IssuingRoot>* issuer_;
};
RootCa* Generated::root_ = nullptr;
std::shared_ptr<const IssuingRoot>* Generated::issuer_ = nullptr;

TEST_F(Generated, RootIsASelfSignedP256AuthorityWithItsIdentifiersFromItsKey) {
  const std::time_t before = std::time(nullptr);
  const auto fresh = generate_root_ca();
  ASSERT_TRUE(fresh.has_value());
  Cert cert = read_cert(fresh->cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(fresh->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(fresh->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  const std::vector<std::string> subject = {"CN=Vantrel-Root-CA", "O=Vantrel, LLC", "OU=Vantrel Proxy",
                                            "C=CN",  "ST=Beijing", "L=Beijing"};
  EXPECT_EQ(name_entries(X509_get_subject_name(cert.get())), subject);
  EXPECT_EQ(name_entries(X509_get_issuer_name(cert.get())), subject);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  char group[64] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  EXPECT_EQ(std::string(group), "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  auto digest = key_digest_prefix(cert.get());
  const auto* ski = X509_get0_subject_key_id(cert.get());
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(bytes(ski), digest);
  digest[0] &= 0x7F;
  EXPECT_EQ(serial_bytes(cert.get()), digest);

  EXPECT_EQ(validity_days_secs(cert.get()), std::make_pair(3650, 0));
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr), -1);
  std::time_t earliest = before - 1;
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert.get()), &earliest), 0) << "not backdated";

  EXPECT_EQ(extension_nids(cert.get()),
            (std::vector<int>{NID_basic_constraints, NID_key_usage, NID_ext_key_usage, NID_subject_key_identifier}));
  EXPECT_TRUE(critical(cert.get(), NID_basic_constraints));
  EXPECT_TRUE(critical(cert.get(), NID_key_usage));
  EXPECT_FALSE(critical(cert.get(), NID_ext_key_usage));
  EXPECT_FALSE(critical(cert.get(), NID_subject_key_identifier));
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()),
            static_cast<std::uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT | XKU_CODE_SIGN | XKU_SMIME));
  EXPECT_EQ(X509_get_pathlen(cert.get()), 0);
  EXPECT_GT(X509_check_ca(cert.get()), 0);

  const auto text = openssl({"x509", "-noout", "-text", "-in", file("root.crt", fresh->cert_pem)});
  ASSERT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("CA:TRUE, pathlen:0"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Certificate Sign, CRL Sign"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Subject: CN = Vantrel-Root-CA, O = \"Vantrel, LLC\", OU = Vantrel Proxy, C = CN, "
                          "ST = Beijing, L = Beijing"),
            std::string::npos)
      << text.out;
}

TEST_F(Generated, EveryRootHasItsOwnKeySerialAndIdentifier) {
  const auto other = generate_root_ca();
  ASSERT_TRUE(other.has_value());
  Cert a = read_cert(root().cert_pem);
  Cert b = read_cert(other->cert_pem);
  EXPECT_NE(serial_bytes(a.get()), serial_bytes(b.get()));
  EXPECT_NE(bytes(X509_get0_subject_key_id(a.get())), bytes(X509_get0_subject_key_id(b.get())));
  EXPECT_NE(root().key_pem, other->key_pem);
}

TEST_F(Generated, HostNamesFollowTheHost) {
  const std::string long_name = std::string(70, 'a') + ".example";
  const struct {
    std::string host;
    std::vector<std::string> names;
  } cases[] = {
      {"www.shop.example", {"DNS:www.shop.example"}},
      {"api.shop.example", {"DNS:api.shop.example", "DNS:*.api.shop.example"}},
      {"*.shop.example", {"DNS:*.shop.example"}},
      {"localhost", {"DNS:localhost", "DNS:*.localhost"}},
      {"10.1.2.3", {"IP:10.1.2.3"}},
      {"2001:db8::1", {"IP:2001:db8::1"}},
      {long_name, {"DNS:" + long_name, "DNS:*." + long_name}},
  };
  for (const auto& c : cases) {
    const auto pair = issuer().issue(c.host);
    ASSERT_TRUE(pair.has_value()) << c.host << ": " << pair.error();
    Cert cert = read_cert(pair->cert_pem);
    ASSERT_TRUE(cert) << c.host;
    EXPECT_EQ(alt_names(cert.get()), c.names) << c.host;
    EXPECT_EQ(name_entries(X509_get_subject_name(cert.get())).front(), "CN=" + c.host);
  }
}

TEST_F(Generated, HostCertificateIsALeafOfTheRootThatStrictVerifiersAccept) {
  const auto pair = issuer().issue("api.shop.example");
  ASSERT_TRUE(pair.has_value()) << pair.error();
  Cert leaf = read_cert(pair->cert_pem);
  Cert ca = read_cert(root().cert_pem);
  EXPECT_EQ(name_entries(X509_get_subject_name(leaf.get())),
            (std::vector<std::string>{"CN=api.shop.example", "O=Vantrel", "C=CN", "ST=Some-State"}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(validity_days_secs(leaf.get()), std::make_pair(365, 0));
  EXPECT_EQ(extension_nids(leaf.get()), (std::vector<int>{NID_subject_alt_name, NID_key_usage, NID_ext_key_usage,
                                                          NID_authority_key_identifier}));
  EXPECT_TRUE(critical(leaf.get(), NID_key_usage));
  EXPECT_FALSE(critical(leaf.get(), NID_subject_alt_name));
  EXPECT_EQ(X509_get_key_usage(leaf.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  ASSERT_NE(X509_get0_authority_key_id(leaf.get()), nullptr);
  EXPECT_EQ(bytes(X509_get0_authority_key_id(leaf.get())), bytes(X509_get0_subject_key_id(ca.get())));
  auto digest = key_digest_prefix(leaf.get());
  digest[0] &= 0x7F;
  EXPECT_EQ(serial_bytes(leaf.get()), digest);
  Key key = read_key(pair->key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
  // The key is written in the very form OpenSSL writes it.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  EXPECT_EQ(pair->key_pem, std::string(data, static_cast<std::size_t>(length)));
  BIO_free(bio);
  const auto second = issuer().issue("api.shop.example");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->key_pem, pair->key_pem) << "a new key for every certificate";

  const std::string root_file = file("root.crt", root().cert_pem);
  const auto verified = openssl({"verify", "-x509_strict", "-purpose", "sslserver", "-verify_hostname",
                                 "x.api.shop.example", "-CAfile", root_file, file("leaf.crt", pair->cert_pem)});
  EXPECT_EQ(verified.exit_code, 0) << verified.out;
  const auto ip = issuer().issue("127.0.0.1");
  ASSERT_TRUE(ip.has_value());
  const auto ip_verified = openssl({"verify", "-x509_strict", "-verify_ip", "127.0.0.1", "-CAfile", root_file,
                                    file("ip.crt", ip->cert_pem)});
  EXPECT_EQ(ip_verified.exit_code, 0) << ip_verified.out;
  const auto text = openssl({"x509", "-noout", "-text", "-in", file("leaf-text.crt", pair->cert_pem)});
  EXPECT_NE(text.out.find("DNS:api.shop.example, DNS:*.api.shop.example"), std::string::npos) << text.out;
}

TEST_F(Generated, StoredPairIsServedOnlyWhenCurrentOwnAndSignedByTheRootInUse) {
  const auto pair = issuer().issue("shop.example");
  const auto other_pair = issuer().issue("other.example");
  ASSERT_TRUE(pair && other_pair);
  Cert leaf = read_cert(pair->cert_pem);
  Key root_key = read_key(root().key_pem);
  const std::string expired = to_pem(resigned(leaf.get(), root_key.get(), -7200, -3600).get());
  const auto foreign_root = generate_root_ca();
  ASSERT_TRUE(foreign_root.has_value());
  const auto foreign = IssuingRoot::parse(*foreign_root).value()->issue("shop.example");
  ASSERT_TRUE(foreign.has_value());

  const std::time_t now = std::time(nullptr);
  const struct {
    const char* what;
    std::string cert;
    std::string key;
    std::optional<std::string> defect;
  } cases[] = {
      {"current", pair->cert_pem, pair->key_pem, std::nullopt},
      {"expired", expired, pair->key_pem, "past its notAfter"},
      {"other root", foreign->cert_pem, foreign->key_pem, "not signed by the root in use"},
      {"other key", pair->cert_pem, other_pair->key_pem, "key does not match the certificate"},
  };
  for (const auto& c : cases) EXPECT_EQ(issuer().stored_pair_defect(c.cert, c.key, now), c.defect) << c.what;
  const auto garbage = issuer().stored_pair_defect("not pem", pair->key_pem, now);
  ASSERT_TRUE(garbage.has_value());
  EXPECT_TRUE(garbage->starts_with("unreadable certificate: ")) << *garbage;
  const auto bad_key = issuer().stored_pair_defect(pair->cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", now);
  ASSERT_TRUE(bad_key.has_value());
  EXPECT_TRUE(bad_key->starts_with("unreadable key: ")) << *bad_key;
}

TEST_F(Generated, IssuingRootRefusesBrokenOrMismatchedTexts) {
  const auto other = generate_root_ca();
  ASSERT_TRUE(other.has_value());
  const struct {
    RootCa root;
    std::string error_start;
  } cases[] = {
      {{root().cert_pem, other->key_pem}, "Certificate generation failed: Root CA key does not match its certificate"},
      {{"garbage", root().key_pem}, "Certificate generation failed: Invalid root CA certificate: "},
      {{root().cert_pem, "garbage"}, "Certificate generation failed: Invalid root CA key: "},
      {{root().cert_pem, root().cert_pem}, "Certificate generation failed: Invalid root CA key: Unsupported private key format: CERTIFICATE"},
  };
  for (const auto& c : cases) {
    const auto parsed = IssuingRoot::parse(c.root);
    ASSERT_FALSE(parsed.has_value()) << c.error_start;
    EXPECT_TRUE(parsed.error().to_string().starts_with(c.error_start)) << parsed.error();
  }
}

TEST_F(Generated, SpkiFingerprintIsTheKeysAndSurvivesANewCertificate) {
  Cert ca = read_cert(root().cert_pem);
  Key key = read_key(root().key_pem);
  const std::string same_key = to_pem(resigned(ca.get(), key.get(), 0, 60).get());
  ASSERT_NE(same_key, root().cert_pem);
  const auto a = calculate_spki_fingerprint(root().cert_pem);
  const auto b = calculate_spki_fingerprint(same_key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 44u);
  const auto leaf = issuer().issue("shop.example");
  EXPECT_NE(calculate_spki_fingerprint(leaf->cert_pem).value(), *a);

  EXPECT_EQ(calculate_spki_fingerprint("nothing").error().to_string(),
            "Certificate generation failed: Failed to parse PEM: no PEM block found");
  const auto not_x509 = calculate_spki_fingerprint("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(not_x509.has_value());
  EXPECT_TRUE(not_x509.error().to_string().starts_with("Certificate generation failed: Failed to parse X.509: "))
      << not_x509.error();
}

}  // namespace
}  // namespace vantrel::crypto
