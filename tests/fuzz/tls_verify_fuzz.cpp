// Fuzz target of the certificate input paths: PEM texts (certificate
// chains, keys, CA bundles), trust anchors from DER, and a peer's chain
// through the CA-based verifier, the pinned verifiers and the handshake
// signature checks. Nothing may crash; a refusal is always an error with a
// text; a store grows only by what it accepts.
//
// The first byte picks the path; for a chain, the rest is split into
// certificates at each two-byte big-endian length.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/wire.hpp"
#include "crypto/hash.hpp"
#include "fuzz_check.hpp"
#include "tls/verify/pem.hpp"
#include "tls/verify/pinning.hpp"
#include "tls/verify/verifier.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

using namespace vexa::tls::verify;
using vexa::fuzz::check;

// One self-signed anchor made once, so that paths can reach a store.
vexa::base::Bytes make_anchor() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz root"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  vexa::base::Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const RootCertStorePtr& anchors() {
  static const RootCertStorePtr store = [] {
    auto s = std::make_shared<RootCertStore>();
    check(s->add(make_anchor()).has_value());
    return s;
  }();
  return store;
}

std::vector<vexa::base::Bytes> split(vexa::base::ConstByteSpan input) {
  std::vector<vexa::base::Bytes> parts;
  vexa::base::WireReader r(input);
  while (!r.at_end()) {
    auto part = r.be16_prefixed();
    if (!part) {
      parts.emplace_back(r.rest().begin(), r.rest().end());
      break;
    }
    parts.emplace_back(part->begin(), part->end());
  }
  return parts;
}

template <class T>
void refused_with_text(const vexa::tls::codec::TlsResult<T>& result) {
  if (!result) check(!result.error().message().empty());
}

void pem_paths(std::string_view text) {
  const auto chain = parse_certificate_pem(text);
  if (chain) check(!chain->empty());
  else check(!chain.error().message().empty());
  const auto key = parse_private_key_pem(text);
  if (!key) check(!key.error().message().empty());
  const auto both = parse_cert_and_key_pem(text, text);
  check(both.has_value() == (chain.has_value() && key.has_value()) || (text.empty() && both && !*both));
  if (chain) {
    RootCertStore store;
    for (const auto& der : *chain) {
      const std::size_t before = store.size();
      const bool added = store.add(der).has_value();
      check(store.size() == before + (added ? 1 : 0));
    }
    check(store.subjects().size() == store.size());
  }
}

void chain_paths(vexa::base::ConstByteSpan input) {
  auto parts = split(input);
  if (parts.empty()) return;
  const vexa::base::Bytes end_entity_der = parts.front();
  const std::vector<vexa::base::Bytes> intermediates(parts.begin() + 1, parts.end());
  const auto parsed = EndEntity::parse(end_entity_der);
  refused_with_text(parsed);
  if (!parsed) return;
  const EndEntity& end_entity = *parsed;
  const auto name = *vexa::tls::codec::parse_server_name("example.com");
  const auto supported = default_supported_algorithms();
  const auto now = static_cast<vexa::tls::codec::UnixSeconds>(1700000000);
  auto verifier = WebPkiServerVerifier::from_roots(anchors(), supported);
  refused_with_text(verifier->verify_server_cert(end_entity, intermediates, name, {}, now));
  Fingerprint pin{};
  if (!intermediates.empty()) vexa::crypto::hash(vexa::crypto::Digest::Sha256, intermediates.back(), pin);
  refused_with_text(FingerprintVerifier(supported, pin).verify_server_cert(end_entity, intermediates, name, {}, now));
  refused_with_text(
      MasquePinVerifier(supported, end_entity_der).verify_server_cert(end_entity, intermediates, name, {}, now));
  const vexa::base::Bytes message{1, 2, 3};
  const vexa::base::Bytes signature = intermediates.empty() ? vexa::base::Bytes{} : intermediates.front();
  for (const auto scheme : supported.schemes()) {
    const SignedMessage s{message, end_entity, scheme, signature};
    refused_with_text(verify_tls13_signature(s, supported));
    refused_with_text(verify_tls12_signature(s, supported));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const vexa::base::ConstByteSpan rest(data + 1, size - 1);
  if (data[0] & 1) {
    pem_paths(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  } else {
    chain_paths(rest);
  }
  return 0;
}
