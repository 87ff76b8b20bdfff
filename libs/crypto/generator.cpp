#include "crypto/generator.hpp"

#include <arpa/inet.h>

#include <array>
#include <initializer_list>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include "crypto/openssl_ptr.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"

namespace vantrel::crypto {

namespace detail {

std::string openssl_error_text(const char* fallback) {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return fallback;
  char buf[256] = {};
  ERR_error_string_n(err, buf, sizeof buf);
  return buf;
}

}  // namespace detail

using namespace detail;

namespace {

const auto& log() {
  static const auto logger = utils::log::logger("vantrel_crypto::generator");
  return logger;
}

utils::ProxyError generation_failed(const char* step) {
  return utils::ProxyError::certificate_generation_failed(openssl_error_text(step));
}

struct NameEntry {
  int nid;
  std::string_view value;
};

NamePtr make_name(std::initializer_list<NameEntry> entries) {
  NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  for (const auto& e : entries) {
    // The string type is given outright: no length table applies (host names
    // longer than 64 characters still make a common name), and C is the
    // PrintableString that RFC 5280 asks for.
    const int type = e.nid == NID_countryName ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (X509_NAME_add_entry_by_NID(name.get(), e.nid, type, reinterpret_cast<const unsigned char*>(e.value.data()),
                                   static_cast<int>(e.value.size()), -1, 0) != 1) {
      return nullptr;
    }
  }
  return name;
}

// OpenSSL 3.0 routes X509_set_pubkey and every private-key encoding through
// its encoder lookup, which costs several times the key generation itself. The
// P-256 structures are fixed, so they are written directly here.
constexpr std::size_t kPointLength = 65;   // uncompressed: 0x04, X, Y
constexpr std::size_t kScalarLength = 32;

// A new key pair; the generation context is made once per thread.
KeyPtr new_p256_key() {
  struct Context {
    EVP_PKEY_CTX* ctx = nullptr;
    Context() {
      ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
      if (ctx != nullptr && (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_group_name(ctx, "P-256") != 1)) {
        EVP_PKEY_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ~Context() { EVP_PKEY_CTX_free(ctx); }
  };
  thread_local Context context;
  if (context.ctx == nullptr) return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(context.ctx, &key) != 1) return nullptr;
  return KeyPtr(key);
}

bool public_point(EVP_PKEY* key, unsigned char (&point)[kPointLength]) {
  std::size_t length = 0;
  return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) == 1 &&
         length == kPointLength && point[0] == 0x04;
}

// The certificate's SubjectPublicKeyInfo: id-ecPublicKey on prime256v1.
bool set_p256_public_key(X509* cert, EVP_PKEY* key) {
  unsigned char point[kPointLength];
  if (!public_point(key, point)) return false;
  auto* owned = static_cast<unsigned char*>(OPENSSL_memdup(point, sizeof point));
  if (owned == nullptr) return false;
  if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                             OBJ_nid2obj(NID_X9_62_prime256v1), owned, static_cast<int>(sizeof point)) != 1) {
    OPENSSL_free(owned);
    return false;
  }
  return true;
}

// PrivateKeyInfo (RFC 5208) holding an ECPrivateKey (RFC 5915) with its
// public key, the form OpenSSL writes for "PRIVATE KEY": 138 bytes.
std::string p256_pkcs8_der(EVP_PKEY* key) {
  unsigned char point[kPointLength];
  BIGNUM* scalar = nullptr;
  if (!public_point(key, point) || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) return {};
  unsigned char d[kScalarLength];
  const bool fits = BN_bn2binpad(scalar, d, sizeof d) == static_cast<int>(sizeof d);
  BN_clear_free(scalar);
  if (!fits) return {};
  static constexpr unsigned char kHead[] = {
      0x30, 0x81, 0x87,                                                  // PrivateKeyInfo, 135 bytes
      0x02, 0x01, 0x00,                                                  // version 0
      0x30, 0x13,                                                        // AlgorithmIdentifier
      0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,              // id-ecPublicKey
      0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07,        // prime256v1
      0x04, 0x6D,                                                        // OCTET STRING, 109 bytes
      0x30, 0x6B,                                                        // ECPrivateKey
      0x02, 0x01, 0x01,                                                  // version 1
      0x04, 0x20};                                                       // privateKey, 32 bytes
  static constexpr unsigned char kPublicHead[] = {0xA1, 0x44, 0x03, 0x42, 0x00};  // [1] BIT STRING, 65 bytes
  std::string der;
  der.reserve(138);
  der.append(reinterpret_cast<const char*>(kHead), sizeof kHead);
  der.append(reinterpret_cast<const char*>(d), sizeof d);
  der.append(reinterpret_cast<const char*>(kPublicHead), sizeof kPublicHead);
  der.append(reinterpret_cast<const char*>(point), sizeof point);
  OPENSSL_cleanse(d, sizeof d);
  return der;
}

// SHA-256 of the raw public key (the subjectPublicKey bits).
std::array<unsigned char, SHA256_DIGEST_LENGTH> public_key_digest(X509* cert) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (bits != nullptr) SHA256(bits->data, static_cast<std::size_t>(bits->length), md.data());
  return md;
}

constexpr std::size_t kIdLength = 20;

// Bit numbers of the KeyUsage BIT STRING (RFC 5280, 4.2.1.3).
enum KeyUsageBit : int { kDigitalSignature = 0, kKeyEncipherment = 2, kKeyCertSign = 5, kCrlSign = 6 };

// Serial number: the digest's first 20 bytes, kept positive.
bool set_serial(X509* cert, const std::array<unsigned char, SHA256_DIGEST_LENGTH>& md) {
  unsigned char serial[kIdLength];
  std::copy_n(md.begin(), kIdLength, serial);
  serial[0] &= 0x7F;
  BnPtr bn(BN_bin2bn(serial, kIdLength, nullptr));
  if (!bn) return false;
  Asn1IntPtr value(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  return value && X509_set_serialNumber(cert, value.get()) == 1;
}

bool set_validity(X509* cert, std::time_t now, long seconds) {
  return X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(cert), 0, seconds, &now) != nullptr;
}

bool add_ext(X509* cert, int nid, void* value, bool critical) {
  return X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) == 1;
}

bool add_key_usage(X509* cert, std::initializer_list<int> bits) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage) return false;
  for (int bit : bits) {
    if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) return false;
  }
  return add_ext(cert, NID_key_usage, usage.get(), true);
}

bool add_extended_key_usage(X509* cert, std::initializer_list<int> nids) {
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  if (eku == nullptr) return false;
  bool ok = true;
  for (int nid : nids) ok = ok && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(nid)) > 0;
  ok = ok && add_ext(cert, NID_ext_key_usage, eku, false);
  sk_ASN1_OBJECT_free(eku);  // the objects are OpenSSL's static ones
  return ok;
}

bool add_key_id(X509* cert, int nid, const unsigned char* id, std::size_t length) {
  if (nid == NID_subject_key_identifier) {
    OctetPtr ski(ASN1_OCTET_STRING_new());
    return ski && ASN1_OCTET_STRING_set(ski.get(), id, static_cast<int>(length)) == 1 &&
           add_ext(cert, nid, ski.get(), false);
  }
  AkidPtr akid(AUTHORITY_KEYID_new());
  if (!akid) return false;
  akid->keyid = ASN1_OCTET_STRING_new();
  return akid->keyid != nullptr && ASN1_OCTET_STRING_set(akid->keyid, id, static_cast<int>(length)) == 1 &&
         add_ext(cert, nid, akid.get(), false);
}

// One subjectAltName entry of type GEN_DNS or GEN_IPADD.
bool push_name(GENERAL_NAMES* names, int type, const unsigned char* data, std::size_t length) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();  // IA5String and OCTET STRING share the type
  if (name == nullptr || value == nullptr || ASN1_OCTET_STRING_set(value, data, static_cast<int>(length)) != 1) {
    GENERAL_NAME_free(name);
    ASN1_OCTET_STRING_free(value);
    return false;
  }
  if (type == GEN_DNS) {
    value->type = V_ASN1_IA5STRING;
  }
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

// The host's names: an address literal is one iPAddress name; a DNS name is
// itself and, unless it is a wildcard or a www name, its wildcard.
bool add_host_names(X509* cert, std::string_view host) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  const std::string text(host);
  unsigned char address[16];
  bool ok;
  if (inet_pton(AF_INET, text.c_str(), address) == 1) {
    ok = push_name(names.get(), GEN_IPADD, address, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
    ok = push_name(names.get(), GEN_IPADD, address, 16);
  } else {
    ok = push_name(names.get(), GEN_DNS, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (ok && !host.starts_with("*.") && !host.starts_with("www.")) {
      const std::string wildcard = "*." + text;
      ok = push_name(names.get(), GEN_DNS, reinterpret_cast<const unsigned char*>(wildcard.data()), wildcard.size());
    }
  }
  return ok && add_ext(cert, NID_subject_alt_name, names.get(), false);
}

template <class F>
std::string der_of(F encode) {
  unsigned char* der = nullptr;
  const int length = encode(&der);
  if (length <= 0) return {};
  std::string pem(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return pem;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

utils::Result<std::string> cert_to_pem(X509* cert) {
  const std::string der = der_of([&](unsigned char** out) { return i2d_X509(cert, out); });
  if (der.empty()) return utils::fail(generation_failed("certificate encoding failed"));
  return to_pem("CERTIFICATE", bytes_of(der));
}

utils::Result<std::string> key_to_pem(EVP_PKEY* key) {
  std::string der = p256_pkcs8_der(key);
  if (der.empty()) return utils::fail(generation_failed("key encoding failed"));
  std::string pem = to_pem("PRIVATE KEY", bytes_of(der));
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

CertPtr read_certificate(std::string_view pem, std::string* why) {
  auto der = parse_certificate_pem(pem);
  if (!der) {
    *why = der.error().text();
    return nullptr;
  }
  const unsigned char* p = der->data();
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) *why = openssl_error_text("certificate does not parse");
  return cert;
}

KeyPtr read_key(std::string_view pem, std::string* why) {
  auto der = parse_private_key_pem(pem);
  if (!der) {
    *why = der.error().text();
    return nullptr;
  }
  const unsigned char* p = der->der.data();
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->der.size())));
  OPENSSL_cleanse(der->der.data(), der->der.size());
  if (!key) *why = openssl_error_text("private key does not parse");
  return key;
}

}  // namespace

utils::Result<RootCa> generate_root_ca() {
  const NamePtr subject = make_name({{NID_commonName, "Vantrel-Root-CA"},
                                     {NID_organizationName, "Vantrel, LLC"},
                                     {NID_organizationalUnitName, "Vantrel Proxy"},
                                     {NID_countryName, "CN"},
                                     {NID_stateOrProvinceName, "Beijing"},
                                     {NID_localityName, "Beijing"}});
  const KeyPtr key = new_p256_key();
  if (!key) return utils::fail(generation_failed("key generation failed"));
  CertPtr cert(X509_new());
  if (!subject || !cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), subject.get()) != 1 ||
      !set_p256_public_key(cert.get(), key.get()) || !set_validity(cert.get(), std::time(nullptr), kRootValiditySecs)) {
    return utils::fail(generation_failed("certificate setup failed"));
  }
  const auto digest = public_key_digest(cert.get());
  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return utils::fail(generation_failed("extension failed"));
  constraints->ca = 0xFF;
  constraints->pathlen = ASN1_INTEGER_new();
  if (!set_serial(cert.get(), digest) || constraints->pathlen == nullptr ||
      ASN1_INTEGER_set(constraints->pathlen, 0) != 1 ||
      !add_ext(cert.get(), NID_basic_constraints, constraints.get(), true) ||
      !add_key_usage(cert.get(), {kKeyCertSign, kCrlSign, kDigitalSignature}) ||
      !add_extended_key_usage(cert.get(), {NID_server_auth, NID_client_auth, NID_code_sign, NID_email_protect}) ||
      !add_key_id(cert.get(), NID_subject_key_identifier, digest.data(), kIdLength)) {
    return utils::fail(generation_failed("extension failed"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return utils::fail(generation_failed("signing failed"));
  auto cert_pem = cert_to_pem(cert.get());
  if (!cert_pem) return utils::fail(std::move(cert_pem.error()));
  auto key_pem = key_to_pem(key.get());
  if (!key_pem) return utils::fail(std::move(key_pem.error()));
  VANTREL_LOG_INFO(log(), "Root CA certificate generated successfully");
  return RootCa{std::move(*cert_pem), std::move(*key_pem)};
}

struct IssuingRoot::Impl {
  CertPtr cert;
  KeyPtr key;
  std::string key_id;  // for the authority key identifier of what it signs
};

IssuingRoot::IssuingRoot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IssuingRoot::~IssuingRoot() = default;

utils::Result<std::shared_ptr<const IssuingRoot>> IssuingRoot::parse(const RootCa& root) {
  auto impl = std::make_unique<Impl>();
  std::string why;
  impl->cert = read_certificate(root.cert_pem, &why);
  if (!impl->cert) return utils::fail(utils::ProxyError::certificate_generation_failed("Invalid root CA certificate: " + why));
  impl->key = read_key(root.key_pem, &why);
  if (!impl->key) return utils::fail(utils::ProxyError::certificate_generation_failed("Invalid root CA key: " + why));
  if (X509_check_private_key(impl->cert.get(), impl->key.get()) != 1) {
    ERR_clear_error();
    return utils::fail(utils::ProxyError::certificate_generation_failed("Root CA key does not match its certificate"));
  }
  // A root of our own carries its identifier; for another one the identifier
  // is derived from its key the way ours is.
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(impl->cert.get()); ski != nullptr) {
    impl->key_id.assign(reinterpret_cast<const char*>(ski->data), static_cast<std::size_t>(ski->length));
  } else {
    const auto digest = public_key_digest(impl->cert.get());
    impl->key_id.assign(reinterpret_cast<const char*>(digest.data()), kIdLength);
  }
  return std::shared_ptr<const IssuingRoot>(new IssuingRoot(std::move(impl)));
}

utils::Result<CertKeyPem> IssuingRoot::issue(std::string_view host) const {
  const NamePtr subject =
      make_name({{NID_commonName, host}, {NID_organizationName, "Vantrel"}, {NID_countryName, "CN"},
                 {NID_stateOrProvinceName, "Some-State"}});
  const KeyPtr key = new_p256_key();
  if (!key) return utils::fail(generation_failed("key generation failed"));
  CertPtr cert(X509_new());
  if (!subject || !cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get())) != 1 ||
      !set_p256_public_key(cert.get(), key.get()) || !set_validity(cert.get(), std::time(nullptr), kHostValiditySecs) ||
      !set_serial(cert.get(), public_key_digest(cert.get()))) {
    return utils::fail(generation_failed("certificate setup failed"));
  }
  if (!add_host_names(cert.get(), host)) {
    return utils::fail(utils::ProxyError::certificate_generation_failed(
        "Invalid domain name: " + openssl_error_text("subject alternative name refused")));
  }
  const auto* id = reinterpret_cast<const unsigned char*>(impl_->key_id.data());
  if (!add_key_usage(cert.get(), {kDigitalSignature, kKeyEncipherment}) ||
      !add_extended_key_usage(cert.get(), {NID_server_auth}) ||
      !add_key_id(cert.get(), NID_authority_key_identifier, id, impl_->key_id.size())) {
    return utils::fail(generation_failed("extension failed"));
  }
  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) <= 0) return utils::fail(generation_failed("signing failed"));
  auto cert_pem = cert_to_pem(cert.get());
  if (!cert_pem) return utils::fail(std::move(cert_pem.error()));
  auto key_pem = key_to_pem(key.get());
  if (!key_pem) return utils::fail(std::move(key_pem.error()));
  return CertKeyPem{std::move(*cert_pem), std::move(*key_pem)};
}

std::optional<std::string> IssuingRoot::stored_pair_defect(std::string_view cert_pem, std::string_view key_pem,
                                                           std::time_t now) const {
  std::string why;
  const CertPtr cert = read_certificate(cert_pem, &why);
  if (!cert) return "unreadable certificate: " + why;
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &now) <= 0) return std::string("past its notAfter");
  if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(impl_->cert.get())) != 0 ||
      X509_verify(cert.get(), impl_->key.get()) != 1) {
    ERR_clear_error();
    return std::string("not signed by the root in use");
  }
  const KeyPtr key = read_key(key_pem, &why);
  if (!key) return "unreadable key: " + why;
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::string("key does not match the certificate");
  }
  return std::nullopt;
}

utils::Result<std::string> calculate_spki_fingerprint(std::string_view pem) {
  auto block = first_pem_block(pem);
  if (!block) return utils::fail(utils::ProxyError::certificate_generation_failed("Failed to parse PEM: " + block.error()));
  const unsigned char* p = block->der.data();
  const CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  if (!cert) {
    return utils::fail(utils::ProxyError::certificate_generation_failed(
        "Failed to parse X.509: " + openssl_error_text("not a certificate")));
  }
  const std::string spki =
      der_of([&](unsigned char** out) { return i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), out); });
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), md);
  return utils::base64_encode(std::span<const std::uint8_t>(md, sizeof md));
}

}  // namespace vantrel::crypto
