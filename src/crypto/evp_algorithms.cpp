// The AEAD ciphers' own method tables are deprecated interfaces: this file
// alone takes them (see direct_aead).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/evp_algorithms.hpp"

#include <array>

#include "crypto/fips.hpp"

namespace vexa::crypto {

namespace {

struct DigestRow {
  const char* name;
  std::size_t len;
};

constexpr std::array<DigestRow, 5> kDigestRows{{
    {"MD5", 16},
    {"SHA1", 20},
    {"SHA2-256", 32},
    {"SHA2-384", 48},
    {"SHA2-512", 64},
}};

constexpr std::array<const char*, 3> kAeadNames{"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305"};
// The same algorithms' built-in methods, by AeadAlgorithm.
constexpr std::array<const EVP_CIPHER* (*)(), 3> kAeadMethods{EVP_aes_128_gcm, EVP_aes_256_gcm, EVP_chacha20_poly1305};

// A context of a provider's cipher passes every nonce, tag and call through
// the provider's parameter tables: by name, a string compared per known
// key, several per call. The chunked protocols open a chunk of 2 KiB or
// less per call (v2ray's chunks), where that costs a fifth of the call. A
// copy of the library's built-in method runs the same implementation with
// no tables between. Only outside FIPS mode: there every cipher must be the
// FIPS provider's. A library built without its deprecated interfaces has no
// such copy: the provider's cipher serves then too.
EVP_CIPHER* direct_aead(std::size_t algorithm) {
#ifndef OPENSSL_NO_DEPRECATED_3_0
  if (!fips_mode()) return EVP_CIPHER_meth_dup(kAeadMethods[algorithm]());
#else
  (void)algorithm;
#endif
  return nullptr;
}

constexpr std::array<const char*, 3> kAesEcbNames{"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
constexpr std::array<const char*, 3> kAesCtrNames{"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"};
constexpr std::array<const char*, 3> kAesCfbNames{"AES-128-CFB", "AES-192-CFB", "AES-256-CFB"};

detail::EvpAlgorithms fetch_evp_algorithms() {
  detail::EvpAlgorithms algorithms;
  for (std::size_t i = 0; i < kAeadNames.size(); ++i) {
    algorithms.aead[i] = direct_aead(i);
    if (algorithms.aead[i] == nullptr) algorithms.aead[i] = EVP_CIPHER_fetch(nullptr, kAeadNames[i], nullptr);
  }
  for (std::size_t i = 0; i < kAesEcbNames.size(); ++i) {
    algorithms.aes_ecb[i] = EVP_CIPHER_fetch(nullptr, kAesEcbNames[i], nullptr);
    algorithms.aes_ctr[i] = EVP_CIPHER_fetch(nullptr, kAesCtrNames[i], nullptr);
    algorithms.aes_cfb[i] = EVP_CIPHER_fetch(nullptr, kAesCfbNames[i], nullptr);
  }
  algorithms.chacha20 = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  for (std::size_t i = 0; i < kDigestRows.size(); ++i) {
    algorithms.md[i] = EVP_MD_fetch(nullptr, kDigestRows[i].name, nullptr);
  }
  algorithms.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  algorithms.poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return algorithms;
}

}  // namespace

std::size_t digest_len(Digest digest) { return kDigestRows[static_cast<std::size_t>(digest)].len; }

namespace detail {

const EvpAlgorithms& evp_algorithms() {
  // Kept for the life of the process, as OpenSSL keeps its providers.
  static const EvpAlgorithms algorithms = fetch_evp_algorithms();
  return algorithms;
}

const char* digest_name(Digest digest) { return kDigestRows[static_cast<std::size_t>(digest)].name; }

}  // namespace detail

}  // namespace vexa::crypto
