#include "tls/keys/provider.hpp"

#include <array>

#include "crypto/fips.hpp"
#include "crypto/random.hpp"

namespace vexa::tls::keys {

namespace {

// Signature schemes of the TLS registry the TLS 1.2 suites sign with.
constexpr std::uint16_t kEd25519 = 0x0807;
constexpr std::uint16_t kEcdsaP521Sha512 = 0x0603;
constexpr std::uint16_t kEcdsaP384Sha384 = 0x0503;
constexpr std::uint16_t kEcdsaP256Sha256 = 0x0403;
constexpr std::uint16_t kRsaPssSha512 = 0x0806;
constexpr std::uint16_t kRsaPssSha384 = 0x0805;
constexpr std::uint16_t kRsaPssSha256 = 0x0804;
constexpr std::uint16_t kRsaPkcs1Sha512 = 0x0601;
constexpr std::uint16_t kRsaPkcs1Sha384 = 0x0501;
constexpr std::uint16_t kRsaPkcs1Sha256 = 0x0401;

constexpr std::array<std::uint16_t, 4> kEcdsaSign{kEd25519, kEcdsaP521Sha512, kEcdsaP384Sha384, kEcdsaP256Sha256};
constexpr std::array<std::uint16_t, 6> kRsaSign{kRsaPssSha512,   kRsaPssSha384,   kRsaPssSha256,
                                                kRsaPkcs1Sha512, kRsaPkcs1Sha384, kRsaPkcs1Sha256};

const Tls12Suite& tls12_suite(std::size_t index) {
  static const std::array<Tls12Suite, 6> suites{{
      {0xC02C, &sha384_hash(), kAesGcmConfidentialityLimit, &tls12_prf_sha384(), Tls12KeyExchange::Ecdhe, kEcdsaSign,
       &tls12_aes256_gcm()},
      {0xC02B, &sha256_hash(), kAesGcmConfidentialityLimit, &tls12_prf_sha256(), Tls12KeyExchange::Ecdhe, kEcdsaSign,
       &tls12_aes128_gcm()},
      {0xCCA9, &sha256_hash(), kNoConfidentialityLimit, &tls12_prf_sha256(), Tls12KeyExchange::Ecdhe, kEcdsaSign,
       &tls12_chacha20_poly1305()},
      {0xC030, &sha384_hash(), kAesGcmConfidentialityLimit, &tls12_prf_sha384(), Tls12KeyExchange::Ecdhe, kRsaSign,
       &tls12_aes256_gcm()},
      {0xC02F, &sha256_hash(), kAesGcmConfidentialityLimit, &tls12_prf_sha256(), Tls12KeyExchange::Ecdhe, kRsaSign,
       &tls12_aes128_gcm()},
      {0xCCA8, &sha256_hash(), kNoConfidentialityLimit, &tls12_prf_sha256(), Tls12KeyExchange::Ecdhe, kRsaSign,
       &tls12_chacha20_poly1305()},
  }};
  return suites[index];
}

class LibRandom final : public SecureRandom {
 public:
  std::string_view debug_name() const override { return "AwsLcRandom"; }
  bool fill(base::ByteSpan out) const override { return crypto::random_fill(out); }
  bool fips() const override { return crypto::fips_mode(); }
};

const LibRandom kRandom{};

}  // namespace

const Tls13Suite& tls13_aes_256_gcm_sha384() {
  static const Tls13Suite suite{0x1302, &sha384_hash(), kAesGcmConfidentialityLimit, &hkdf_sha384(),
                                &tls13_aes256_gcm()};
  return suite;
}

const Tls13Suite& tls13_aes_128_gcm_sha256() {
  static const Tls13Suite suite{0x1301, &sha256_hash(), kAesGcmConfidentialityLimit, &hkdf_sha256(),
                                &tls13_aes128_gcm()};
  return suite;
}

const Tls13Suite& tls13_chacha20_poly1305_sha256() {
  static const Tls13Suite suite{0x1303, &sha256_hash(), kNoConfidentialityLimit, &hkdf_sha256(),
                                &tls13_chacha20_poly1305()};
  return suite;
}

std::shared_ptr<const CryptoProvider> aws_lc_provider() {
  auto provider = std::make_shared<CryptoProvider>();
  provider->cipher_suites = {&tls13_aes_256_gcm_sha384(), &tls13_aes_128_gcm_sha256(),
                             &tls13_chacha20_poly1305_sha256()};
  for (std::size_t i = 0; i < 6; ++i) provider->cipher_suites.emplace_back(&tls12_suite(i));
  provider->kx_groups = {&x25519_group(), &secp256r1_group(), &secp384r1_group()};
  provider->secure_random = &kRandom;
  return provider;
}

bool CryptoProvider::fips() const {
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
  return secure_random->fips();
}

}  // namespace vexa::tls::keys
