// The crypto provider record: every algorithm a TLS configuration may use,
// reached through one shared, immutable record. The suites carry their
// hash, key derivation and record protection; the groups their key
// exchange. Nothing in the handshake names a primitive directly.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/keys/hash.hpp"
#include "tls/keys/hkdf.hpp"
#include "tls/keys/kx.hpp"
#include "tls/keys/prf.hpp"
#include "tls/keys/record.hpp"
#include "tls/keys/signing_key.hpp"
#include "tls/verify/supported.hpp"

namespace vexa::tls::keys {

// Records per key before the key must change.
inline constexpr std::uint64_t kAesGcmConfidentialityLimit = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kNoConfidentialityLimit = ~std::uint64_t{0};

struct Tls13Suite {
  codec::CipherSuite suite;
  const Hash* hash;
  std::uint64_t confidentiality_limit;
  const Hkdf* hkdf;
  const Tls13Aead* aead;
};

enum class Tls12KeyExchange : std::uint8_t { Ecdhe };

struct Tls12Suite {
  codec::CipherSuite suite;
  const Hash* hash;
  std::uint64_t confidentiality_limit;
  const Tls12Prf* prf;
  Tls12KeyExchange key_exchange;
  // Signature schemes of the ServerKeyExchange, preferred first.
  std::span<const codec::SignatureScheme> sign;
  const Tls12Aead* aead;
};

using SupportedSuite = std::variant<const Tls13Suite*, const Tls12Suite*>;

class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  virtual std::string_view debug_name() const = 0;
  // Fills all of `out`; false when the source cannot deliver.
  virtual bool fill(base::ByteSpan out) const = 0;
  virtual bool fips() const = 0;
};

struct CryptoProvider {
  std::vector<SupportedSuite> cipher_suites;  // preferred first
  std::vector<const KxGroup*> kx_groups;      // preferred first
  // Certificate and handshake signature checks.
  verify::WebPkiSupportedAlgorithms signature_verification_algorithms;
  const SecureRandom* secure_random;
  // Turns private keys into signing keys.
  const KeyProvider* key_provider = &library_key_provider();

  // True only when every suite's algorithms, every group, every signature
  // check and the random source run FIPS-approved.
  bool fips() const;
};

// The provider of every configuration the program builds, over the
// library's primitives: the nine suites and the groups X25519, secp256r1,
// secp384r1 and X25519MLKEM768, in preference order, and the default
// signature checks. A client offers a share of the first group only.
std::shared_ptr<const CryptoProvider> aws_lc_provider();

// The suites by code, as the provider lists them.
const Tls13Suite& tls13_aes_256_gcm_sha384();
const Tls13Suite& tls13_aes_128_gcm_sha256();
const Tls13Suite& tls13_chacha20_poly1305_sha256();

}  // namespace vexa::tls::keys
