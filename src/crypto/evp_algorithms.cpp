#include "crypto/evp_algorithms.hpp"

#include <array>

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
constexpr std::array<const char*, 3> kAesEcbNames{"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
constexpr std::array<const char*, 3> kAesCtrNames{"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"};
constexpr std::array<const char*, 3> kAesCfbNames{"AES-128-CFB", "AES-192-CFB", "AES-256-CFB"};

detail::EvpAlgorithms fetch_evp_algorithms() {
  detail::EvpAlgorithms algorithms;
  for (std::size_t i = 0; i < kAeadNames.size(); ++i) {
    algorithms.aead[i] = EVP_CIPHER_fetch(nullptr, kAeadNames[i], nullptr);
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
