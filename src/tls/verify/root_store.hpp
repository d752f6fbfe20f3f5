// The trust anchors a CA-based verifier checks chains against.
//
// An anchor keeps the subject, the SubjectPublicKeyInfo and the name
// constraints of the certificate it came from, and the certificate itself:
// paths are built by the X.509 library, which wants whole certificates. A
// verification uses only the anchors whose subject may issue the chain,
// and the few most recently used are kept parsed; the library's store of
// all of them is made only for a connector of the library's own that asks
// for it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/error.hpp"
#include "tls/verify/x509.hpp"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vexa::tls::verify {

struct TrustAnchor {
  base::Bytes subject;  // the Name's contents, without its SEQUENCE header
  base::Bytes subject_public_key_info;
  std::optional<base::Bytes> name_constraints;  // the extension's value
  base::Bytes certificate;
  // The library's hash of the subject in its canonical form, by which a
  // verification picks the anchors that may issue a chain's certificates.
  unsigned long subject_hash = 0;
};

// A DER-encoded X.501 Name: a SEQUENCE.
struct DistinguishedName {
  base::Bytes der;
  // DistinguishedName(3003...) with the bytes in hex.
  std::string debug() const;
  friend bool operator==(const DistinguishedName&, const DistinguishedName&) = default;
};

class RootCertStore {
 public:
  // Parsed anchors kept, the most recently used: each costs about 5 KiB, a
  // parse about as much CPU as the rest of a verification.
  static constexpr std::size_t kParsedAnchors = 16;

  RootCertStore() = default;
  RootCertStore(const RootCertStore& other) : roots_(other.roots_) {}
  RootCertStore& operator=(const RootCertStore& other);
  ~RootCertStore();

  // Appends the certificate as an anchor; a certificate the library cannot
  // read leaves the store as it was (BadEncoding for malformed DER).
  codec::TlsResult<> add(base::ConstByteSpan der);

  std::size_t size() const { return roots_.size(); }
  bool empty() const { return roots_.empty(); }
  const std::vector<TrustAnchor>& roots() const { return roots_; }

  // Each anchor's subject as a DistinguishedName, in store order.
  std::vector<DistinguishedName> subjects() const;

  // The certificate of roots()[index] as the library parsed it (one more
  // reference, shared with other verifications); null when it does not
  // parse. Safe on any thread.
  x509::CertPtr anchor_certificate(std::size_t index) const;

  // RootCertStore { roots: "(N roots)" }
  std::string debug() const;

  // The anchors as the X.509 library's store, made on first use and kept;
  // null when the library fails. Only for a store no longer being filled.
  // (About 6 KiB a certificate: the verifiers here do without it.)
  x509_store_st* x509_store() const;

 private:
  std::vector<TrustAnchor> roots_;
  mutable std::once_flag store_once_;
  mutable x509_store_st* store_ = nullptr;
  mutable std::mutex parsed_mutex_;
  // By recency, the latest first.
  mutable std::vector<std::pair<std::size_t, x509::CertPtr>> parsed_;
};

using RootCertStorePtr = std::shared_ptr<const RootCertStore>;

}  // namespace vexa::tls::verify
