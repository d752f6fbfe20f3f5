/*
 * Builds trust anchors from DER certificates and hands them back as OpenSSL objects on demand. add
 * parses a certificate, checks its key and copies out what an anchor keeps; the parsed object is
 * then dropped, so later users parse the stored bytes again. anchor_certificate does that for one
 * anchor, behind a mutex and a small recency cache, and x509_store does it once for all. The mutex
 * does not cover roots_, so adding must be finished before other threads read.
 */
#include "tls/verify/root_store.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/text.hpp"
#include "tls/verify/der.hpp"
#include "tls/verify/x509.hpp"

namespace vexa::tls::verify {

namespace {

// The DER pointer is borrowed from the name and must not be freed. The outer SEQUENCE header is
// stripped here and put back by subjects(); if the library or der_read fails, the result is empty.
base::Bytes name_contents(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  base::Bytes out;
  if (X509_NAME_get0_der(name, &der, &len) == 1) {
    if (const auto element = der_read(base::ConstByteSpan(der, len))) {
      out.assign(element->contents.begin(), element->contents.end());
    }
  }
  return out;
}

base::Bytes public_key_info(X509* cert) {
  base::Bytes out;
  unsigned char* der = nullptr;
  // With a null der the library allocates the buffer, which is why it is freed below. A negative
  // length signals failure and leaves the result empty.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::optional<base::Bytes> name_constraints(X509* cert) {
  const int at = X509_get_ext_by_NID(cert, NID_name_constraints, -1);
  // A negative index means no such extension, kept apart from an extension whose value is empty.
  if (at < 0) return std::nullopt;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, at));
  const unsigned char* bytes = ASN1_STRING_get0_data(value);
  return base::Bytes(bytes, bytes + ASN1_STRING_length(value));
}

}  // namespace

std::string DistinguishedName::debug() const { return "DistinguishedName(" + base::hex_lower(der) + ")"; }

RootCertStore& RootCertStore::operator=(const RootCertStore& other) {
  if (this != &other) {
    RootCertStore copy(other);
    std::swap(roots_, copy.roots_);
    std::swap(store_, copy.store_);
    const std::lock_guard lock(parsed_mutex_);
    // Cached entries are keyed by index into roots_, so after the roots are replaced an old entry
    // would return the wrong certificate.
    parsed_.clear();
  }
  return *this;
}

RootCertStore::~RootCertStore() { X509_STORE_free(store_); }

codec::TlsResult<> RootCertStore::add(base::ConstByteSpan der) {
  auto cert = x509::parse_certificate(der);
  if (!cert) return std::unexpected(pki_error(cert.error()));
  // The library reads the key lazily; an anchor whose key it cannot use is
  // no anchor.
  if (X509_get0_pubkey(cert->get()) == nullptr) return std::unexpected(pki_error(PathCode::MalformedDer));
  roots_.push_back(TrustAnchor{name_contents(X509_get_subject_name(cert->get())), public_key_info(cert->get()),
                               name_constraints(cert->get()), base::Bytes(der.begin(), der.end()),
                               x509::name_hash(X509_get_subject_name(cert->get()))});
  return {};
}

std::vector<DistinguishedName> RootCertStore::subjects() const {
  std::vector<DistinguishedName> out;
  out.reserve(roots_.size());
  for (const TrustAnchor& anchor : roots_) out.push_back({der_wrap(0x30, anchor.subject)});
  return out;
}

x509::CertPtr RootCertStore::anchor_certificate(std::size_t index) const {
  const auto shared = [](X509* cert) {
    X509_up_ref(cert);
    return x509::CertPtr(cert);
  };
  const std::lock_guard lock(parsed_mutex_);
  const auto at = std::ranges::find(parsed_, index, &decltype(parsed_)::value_type::first);
  if (at != parsed_.end()) {
    // Moves the hit to the front and shifts the ones before it back by one: with indexes 7, 3, 9
    // cached, a request for 9 leaves 9, 7, 3.
    std::rotate(parsed_.begin(), at, at + 1);
    return shared(parsed_.front().second.get());
  }
  // Parsed under the lock: verifications that want the same anchor wait
  // for one parse rather than each doing their own.
  auto cert = x509::parse_certificate(roots_.at(index).certificate);
  // A failed parse is not cached, so the next request for this index tries again.
  if (!cert) return nullptr;
  // The last entry is the least recently used. A caller still holding that certificate keeps it
  // alive through its own reference.
  if (parsed_.size() == kParsedAnchors) parsed_.pop_back();
  parsed_.emplace(parsed_.begin(), index, std::move(*cert));
  return shared(parsed_.front().second.get());
}

std::string RootCertStore::debug() const {
  return "RootCertStore { roots: \"(" + std::to_string(roots_.size()) + " roots)\" }";
}

x509_store_st* RootCertStore::x509_store() const {
  std::call_once(store_once_, [this] {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return;
    for (const TrustAnchor& anchor : roots_) {
      // An anchor that fails to parse is skipped. The store takes its own reference, so cert may
      // go at the end of each pass.
      auto cert = x509::parse_certificate(anchor.certificate);
      // Duplicates are refused by the library and harmless.
      if (cert) X509_STORE_add_cert(store, cert->get());
    }
    store_ = store;
  });
  return store_;
}

}  // namespace vexa::tls::verify
