// Certificates and revocation lists made in process with the X.509
// library, for the cases that need many of them (a hostile chain) or
// bytes the openssl command does not write.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "base/buffer.hpp"

namespace vexa::tls::verify::testing {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The DER of a library object by its encoder.
template <class T>
base::Bytes der_of(const T* object, int (*encode)(const T*, unsigned char**)) {
  unsigned char* der = nullptr;
  const int len = encode(object, &der);
  base::Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

inline KeyPtr p256_key() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

inline void set_name(X509_NAME* name, const std::string& cn) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
}

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject`, issued by `issuer` (its name and key),
// valid from an hour ago for a day; DER.
inline base::Bytes make_cert(EVP_PKEY* key, const std::string& subject, EVP_PKEY* issuer_key, const std::string& issuer,
                             const char* basic_constraints, const char* san = nullptr, long serial = 1) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  set_name(X509_get_subject_name(cert), subject);
  set_name(X509_get_issuer_name(cert), issuer);
  add_extension(cert, cert, NID_basic_constraints, basic_constraints);
  if (san != nullptr) add_extension(cert, cert, NID_subject_alt_name, san);
  X509_sign(cert, issuer_key, EVP_sha256());
  base::Bytes out = der_of(cert, i2d_X509);
  X509_free(cert);
  return out;
}

// An empty revocation list of `issuer`, signed with its key; DER.
inline base::Bytes make_crl(EVP_PKEY* issuer_key, const std::string& issuer) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  set_name(X509_CRL_get_issuer(crl), issuer);
  ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_sign(crl, issuer_key, EVP_sha256());
  base::Bytes out = der_of(crl, i2d_X509_CRL);
  X509_CRL_free(crl);
  return out;
}

}  // namespace vexa::tls::verify::testing
