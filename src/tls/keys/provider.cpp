/*
 * Assembles the provider record from the suites, groups, signature checks and random source the
 * program uses. The suites are static objects that the record only points to, so every provider
 * built here shares them. List order matters, since both the suites and the groups are read as
 * preferred first. The record's FIPS answer is computed on request by asking each listed part.
 */
#include "tls/keys/provider.hpp"

#include <array>

#include "crypto/fips.hpp"
#include "crypto/random.hpp"
#include "tls/keys/hybrid_kx.hpp"

namespace vexa::tls::keys {

namespace {

using codec::CipherSuite;
using codec::SignatureScheme;

// These serve the ECDHE_ECDSA suites, and Ed25519 stands among them because TLS 1.2 has no
// separate suites for Ed25519 certificates.
constexpr std::array<SignatureScheme, 4> kEcdsaSign{SignatureScheme::ED25519, SignatureScheme::ECDSA_NISTP521_SHA512,
                                                    SignatureScheme::ECDSA_NISTP384_SHA384,
                                                    SignatureScheme::ECDSA_NISTP256_SHA256};
constexpr std::array<SignatureScheme, 6> kRsaSign{SignatureScheme::RSA_PSS_SHA512,   SignatureScheme::RSA_PSS_SHA384,
                                                  SignatureScheme::RSA_PSS_SHA256,   SignatureScheme::RSA_PKCS1_SHA512,
                                                  SignatureScheme::RSA_PKCS1_SHA384, SignatureScheme::RSA_PKCS1_SHA256};

// The table is built on the first call, so the hash, PRF and AEAD accessors run then and not
// during static initialisation. The index is not checked and must stay within 0 to 5. Entries 0 to
// 2 sign with the ECDSA list and 3 to 5 with the RSA list.
const Tls12Suite& tls12_suite(std::size_t index) {
  static const std::array<Tls12Suite, 6> suites{{
      {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, &sha384_hash(), kAesGcmConfidentialityLimit,
       &tls12_prf_sha384(), Tls12KeyExchange::Ecdhe, kEcdsaSign, &tls12_aes256_gcm()},
      {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, &sha256_hash(), kAesGcmConfidentialityLimit,
       &tls12_prf_sha256(), Tls12KeyExchange::Ecdhe, kEcdsaSign, &tls12_aes128_gcm()},
      {CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, &sha256_hash(), kNoConfidentialityLimit,
       &tls12_prf_sha256(), Tls12KeyExchange::Ecdhe, kEcdsaSign, &tls12_chacha20_poly1305()},
      {CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, &sha384_hash(), kAesGcmConfidentialityLimit,
       &tls12_prf_sha384(), Tls12KeyExchange::Ecdhe, kRsaSign, &tls12_aes256_gcm()},
      {CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, &sha256_hash(), kAesGcmConfidentialityLimit,
       &tls12_prf_sha256(), Tls12KeyExchange::Ecdhe, kRsaSign, &tls12_aes128_gcm()},
      {CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, &sha256_hash(), kNoConfidentialityLimit,
       &tls12_prf_sha256(), Tls12KeyExchange::Ecdhe, kRsaSign, &tls12_chacha20_poly1305()},
  }};
  return suites[index];
}

class LibRandom final : public SecureRandom {
 public:
  std::string_view debug_name() const override { return "LibcryptoRandom"; }
  // Handshakes on every worker draw at once: the kernel's generator serves
  // them without the lock OpenSSL's takes, except where only the library's
  // approved generator may serve.
  bool fill(base::ByteSpan out) const override {
    return crypto::fips_mode() ? crypto::random_fill(out) : crypto::system_random_fill(out);
  }
  bool fips() const override { return crypto::fips_mode(); }
};

const LibRandom kRandom{};

}  // namespace

const Tls13Suite& tls13_aes_256_gcm_sha384() {
  static const Tls13Suite suite{CipherSuite::TLS13_AES_256_GCM_SHA384, &sha384_hash(), kAesGcmConfidentialityLimit,
                                &hkdf_sha384(), &tls13_aes256_gcm()};
  return suite;
}

const Tls13Suite& tls13_aes_128_gcm_sha256() {
  static const Tls13Suite suite{CipherSuite::TLS13_AES_128_GCM_SHA256, &sha256_hash(), kAesGcmConfidentialityLimit,
                                &hkdf_sha256(), &tls13_aes128_gcm()};
  return suite;
}

const Tls13Suite& tls13_chacha20_poly1305_sha256() {
  static const Tls13Suite suite{CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, &sha256_hash(), kNoConfidentialityLimit,
                                &hkdf_sha256(), &tls13_chacha20_poly1305()};
  return suite;
}

std::shared_ptr<const CryptoProvider> aws_lc_provider() {
  auto provider = std::make_shared<CryptoProvider>();
  provider->cipher_suites = {&tls13_aes_256_gcm_sha384(), &tls13_aes_128_gcm_sha256(),
                             &tls13_chacha20_poly1305_sha256()};
  // The TLS 1.2 suites follow the three TLS 1.3 ones, which makes them less preferred. The bound
  // must change together with the size of the table in tls12_suite.
  for (std::size_t i = 0; i < 6; ++i) provider->cipher_suites.emplace_back(&tls12_suite(i));
  provider->kx_groups = {&x25519_group(), &secp256r1_group(), &secp384r1_group(), &x25519_mlkem768_group()};
  provider->signature_verification_algorithms = verify::default_supported_algorithms();
  // This pointer has no default in the record, and fips() dereferences it, so a provider built
  // elsewhere must set it too.
  provider->secure_random = &kRandom;
  return provider;
}

// Stops at the first part that is not approved. The ChaCha20-Poly1305 AEADs answer false in any
// mode, so the record from aws_lc_provider answers false even while the library runs in FIPS mode;
// a record must leave those suites out to answer true.
bool CryptoProvider::fips() const {
  // One overload for each kind of suite in the variant: std::visit does not compile if a new kind
  // is added without its own check.
  struct SuiteFips {
    bool operator()(const Tls13Suite* s) const { return s->hash->fips() && s->hkdf->fips() && s->aead->fips(); }
    bool operator()(const Tls12Suite* s) const { return s->hash->fips() && s->prf->fips() && s->aead->fips(); }
  };
  for (const SupportedSuite& suite : cipher_suites) {
    if (!std::visit(SuiteFips{}, suite)) return false;
  }
  for (const KxGroup* group : kx_groups) {
    if (!group->fips()) return false;
  }
  for (const verify::VerificationAlgorithm* algorithm : signature_verification_algorithms.all) {
    if (!algorithm->fips()) return false;
  }
  return secure_random->fips();
}

}  // namespace vexa::tls::keys
