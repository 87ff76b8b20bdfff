#pragma once
// Helpers of the certificate tests: reading certificates back with OpenSSL,
// running the openssl command, and running a step as an unprivileged user
// (root writes into read-only folders, so a read-only test cannot run as root).
#include <arpa/inet.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/tests/platform_test_support.hpp"
#include "support/async_test.hpp"

namespace vantrel::crypto::testing {

namespace fs = std::filesystem;
using platform::testing_support::FakeFolders;
using platform::testing_support::mode_of;
using platform::testing_support::read_file;
using platform::testing_support::TempDir;
using platform::testing_support::write_file;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

inline Cert read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

inline Key read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

inline std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// "CN=...", "O=..." in the name's order.
inline std::vector<std::string> name_entries(const X509_NAME* name) {
  std::vector<std::string> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
    out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + "=" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<std::size_t>(ASN1_STRING_length(value))));
  }
  return out;
}

// "DNS:name" / "IP:address" in order.
inline std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = "?";
      const int length = ASN1_STRING_length(n->d.iPAddress);
      inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text);
      out.push_back("IP:" + std::string(text));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// A copy of `cert` with its validity moved and re-signed by `key`.
inline Cert resigned(X509* cert, EVP_PKEY* key, long not_before_offset, long not_after_offset) {
  Cert copy(X509_dup(cert));
  std::time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(copy.get()), 0, not_before_offset, &now);
  X509_time_adj_ex(X509_getm_notAfter(copy.get()), 0, not_after_offset, &now);
  X509_sign(copy.get(), key, EVP_sha256());
  return copy;
}

// The openssl command's exit code and standard output.
inline test::ProcessResult openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return test::run_process(args);
}

// Runs `step` in a child process as the user nobody when this process is
// root (root ignores folder modes), else in a child as it is; the child's exit
// code is the step's result.
inline int run_unprivileged(const std::vector<std::filesystem::path>& give_away, const std::function<int()>& step) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    for (const auto& p : give_away) {
      if (::chown(p.c_str(), kNobody, kNobody) != 0) return -1;
    }
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(100);
    ::_exit(step());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vantrel::crypto::testing
