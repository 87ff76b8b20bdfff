#include "support/test_ca.hpp"

#include <arpa/inet.h>

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vantrel::test {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail_with(const char* what) {
  const unsigned long err = ERR_get_error();
  char buf[256] = {};
  if (err != 0) ERR_error_string_n(err, buf, sizeof buf);
  throw std::runtime_error(std::string("test CA: ") + what + (err != 0 ? std::string(": ") + buf : ""));
}

void check(int ok, const char* what) {
  if (ok != 1) fail_with(what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail_with("key generation");
  return key;
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert), "PEM of certificate");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM of key");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Each extension is built from OpenSSL's own structures, never from text.
void add_ext(X509* cert, int nid, void* value, bool critical) {
  check(X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT), "extension");
}

void add_basic_constraints(X509* cert, bool ca) {
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  bc->ca = ca ? 0xFF : 0;
  add_ext(cert, NID_basic_constraints, bc, true);
  BASIC_CONSTRAINTS_free(bc);
}

void add_key_usage(X509* cert, std::initializer_list<int> bits) {
  ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
  for (int bit : bits) ASN1_BIT_STRING_set_bit(ku, bit, 1);
  add_ext(cert, NID_key_usage, ku, true);
  ASN1_BIT_STRING_free(ku);
}

ASN1_OCTET_STRING* key_id(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(X509_pubkey_digest(cert, EVP_sha1(), md, &len), "key identifier");
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(id, md, static_cast<int>(len));
  return id;
}

CertPtr new_cert(EVP_PKEY* subject_key, const std::string& cn, X509_NAME* issuer) {
  CertPtr cert(X509_new());
  check(X509_set_version(cert.get(), 2), "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "serial");
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0),
        "subject");
  check(X509_set_issuer_name(cert.get(), issuer != nullptr ? issuer : name), "issuer");
  check(X509_set_pubkey(cert.get(), subject_key), "public key");
  return cert;
}

}  // namespace

struct TestCa::Impl {
  KeyPtr key;
  CertPtr cert;
  std::string cert_pem;
  std::string key_pem;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key.get(), common_name, nullptr);
  X509* cert = impl_->cert.get();
  add_basic_constraints(cert, true);
  add_key_usage(cert, {5, 6});  // keyCertSign, cRLSign
  ASN1_OCTET_STRING* ski = key_id(cert);
  add_ext(cert, NID_subject_key_identifier, ski, false);
  ASN1_OCTET_STRING_free(ski);
  if (X509_sign(cert, impl_->key.get(), EVP_sha256()) == 0) fail_with("signing the CA");
  impl_->cert_pem = to_pem(cert);
  impl_->key_pem = to_pem(impl_->key.get());
}

TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

const std::string& TestCa::cert_pem() const { return impl_->cert_pem; }
const std::string& TestCa::key_pem() const { return impl_->key_pem; }

IssuedCert TestCa::issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
  if (dns_names.empty() && ips.empty()) throw std::runtime_error("test CA: a leaf needs a name");
  KeyPtr key = new_key();
  const std::string cn = !dns_names.empty() ? dns_names.front() : ips.front();
  CertPtr cert = new_cert(key.get(), cn, X509_get_subject_name(impl_->cert.get()));
  add_basic_constraints(cert.get(), false);
  add_key_usage(cert.get(), {0});  // digitalSignature

  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
  add_ext(cert.get(), NID_ext_key_usage, eku, false);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);

  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const std::string& dns : dns_names) {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size()));
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_DNS, value);
    sk_GENERAL_NAME_push(names, gn);
  }
  for (const std::string& ip : ips) {
    unsigned char raw[16];
    int len = 0;
    if (inet_pton(AF_INET, ip.c_str(), raw) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
      len = 16;
    } else {
      GENERAL_NAMES_free(names);
      throw std::runtime_error("test CA: not an IP address: " + ip);
    }
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, raw, len);
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, value);
    sk_GENERAL_NAME_push(names, gn);
  }
  add_ext(cert.get(), NID_subject_alt_name, names, false);
  GENERAL_NAMES_free(names);

  ASN1_OCTET_STRING* ski = key_id(cert.get());
  add_ext(cert.get(), NID_subject_key_identifier, ski, false);
  ASN1_OCTET_STRING_free(ski);
  AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
  aki->keyid = key_id(impl_->cert.get());
  add_ext(cert.get(), NID_authority_key_identifier, aki, false);
  AUTHORITY_KEYID_free(aki);

  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) fail_with("signing the leaf");
  IssuedCert out;
  out.cert_pem = to_pem(cert.get());
  out.key_pem = to_pem(key.get());
  out.chain_pem = out.cert_pem + impl_->cert_pem;
  return out;
}

}  // namespace vantrel::test
