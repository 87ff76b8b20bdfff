// Owning handles for the OpenSSL objects this library builds, and the text of
// the library's last error. Internal to libs/crypto.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vantrel::crypto::detail {

template <class T, void (*Free)(T*)>
struct Free_ {
  void operator()(T* p) const noexcept { Free(p); }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, Free_<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free_<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free_<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free_<BIGNUM, BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Free_<ASN1_INTEGER, ASN1_INTEGER_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free_<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Free_<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Free_<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Free_<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free_<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The description of the oldest error queued by OpenSSL on this thread (the
// queue is cleared), or `fallback` when nothing was queued.
std::string openssl_error_text(const char* fallback);

}  // namespace vantrel::crypto::detail
