#include "crypto/cert_status.hpp"

#include <gtest/gtest.h>

#include "crypto/generator.hpp"
#include "crypto/tests/crypto_test_support.hpp"
#include "support/fake_trust_store.hpp"

namespace vantrel::crypto {
namespace {

using namespace testing;

TEST(Thumbprint, IsTheSha1OfTheDecodedLinesInUpperCaseHex) {
  const auto root = generate_root_ca().value();
  const auto fingerprint = cert_sha1_fingerprint(root.cert_pem);
  ASSERT_TRUE(fingerprint.has_value());
  testing::TempDir dir;
  write_file(dir.path() / "root.crt", root.cert_pem);
  const auto printed =
      testing::openssl({"x509", "-noout", "-fingerprint", "-sha1", "-in", (dir.path() / "root.crt").string()});
  std::string expected;
  for (char c : printed.out.substr(printed.out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) expected += c;
  }
  EXPECT_EQ(*fingerprint, expected) << printed.out;
  EXPECT_EQ(fingerprint->size(), 40u);

  std::string crlf;
  for (char c : root.cert_pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(cert_sha1_fingerprint(crlf), fingerprint) << "CRLF lines";
  std::string spaced = root.cert_pem;
  spaced.insert(spaced.find('\n') + 10, " ");
  EXPECT_EQ(cert_sha1_fingerprint(spaced), std::nullopt) << "a space inside the base64";
  EXPECT_EQ(cert_sha1_fingerprint("-----BEGIN X-----\nAAA\n-----END X-----\n"), std::nullopt) << "missing padding";
}

TEST(Thumbprint, StoreLookupReadsHexDigitsOfEitherCase) {
  const auto root = generate_root_ca().value();
  testing_support::FakeTrustStore store;
  store.trust(root.cert_pem);
  const std::string upper = cert_sha1_fingerprint(root.cert_pem).value();
  std::string colons;
  for (std::size_t i = 0; i < upper.size(); i += 2) {
    if (i > 0) colons += ':';
    colons += static_cast<char>(std::tolower(upper[i]));
    colons += static_cast<char>(std::tolower(upper[i + 1]));
  }
  EXPECT_TRUE(find_cert_in_root_store(store, upper));
  EXPECT_TRUE(find_cert_in_root_store(store, colons));
  const int asked = store.lookups();
  EXPECT_FALSE(find_cert_in_root_store(store, upper.substr(0, 39)));
  EXPECT_FALSE(find_cert_in_root_store(store, ""));
  EXPECT_FALSE(find_cert_in_root_store(store, "zz"));
  EXPECT_EQ(store.lookups(), asked) << "no store is asked for an unusable thumbprint";
  EXPECT_FALSE(find_cert_in_root_store(store, std::string(40, '0')));

  testing::TempDir dir;
  write_file(dir.path() / "root.crt", root.cert_pem);
  EXPECT_TRUE(is_root_ca_trusted(store, dir.path() / "root.crt"));
  EXPECT_FALSE(is_root_ca_trusted(store, dir.path() / "missing.crt"));
}

TEST(StatusBody, IsOneCompactObjectInItsKeyOrder) {
  CertificateStatus status{true, false, "AB12", "linux", "/home/u/.vantrel/certs/root_ca.crt"};
  EXPECT_EQ(to_ipc_body(status),
            R"({"installed":true,"trusted":false,"fingerprint":"AB12","platform":"linux",)"
            R"("cert_path":"/home/u/.vantrel/certs/root_ca.crt"})");
  EXPECT_EQ(CertificateStatus{}.platform, "linux");
  EXPECT_EQ(json::to_json(KeychainLevel::System), R"("system")");
}

}  // namespace
}  // namespace vantrel::crypto
