// A throw-away certificate authority for tests, generated at run time (EC
// P-256), that issues server certificates for given DNS names and IP addresses.
// Failures throw std::runtime_error: a test cannot go on without its CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vantrel::test {

struct IssuedCert {
  std::string cert_pem;   // the leaf alone
  std::string key_pem;    // the leaf's private key (PKCS#8)
  std::string chain_pem;  // leaf, then the CA certificate
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "vantrel test CA");
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  const std::string& cert_pem() const;
  const std::string& key_pem() const;
  // A leaf valid for one day, for serverAuth, with these names in its
  // subjectAltName (IPs as text, v4 or v6).
  IssuedCert issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::test
