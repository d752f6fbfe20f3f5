/*
 * Implements ChaCha with a round count chosen by the caller, and ChaCha20-Poly1305's construction
 * on top of it, with OpenSSL computing Poly1305. Key and nonce become a 16-word state whose word
 * 12 is the block counter: block 0 yields the Poly1305 key and the data uses blocks from 1 on.
 * Sealing encrypts and then authenticates the ciphertext; opening authenticates first. The XChaCha
 * forms derive a subkey and a short nonce, then take the same path.
 */
#include "crypto/chacha.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/wire.hpp"
#include "crypto/evp_algorithms.hpp"
#include "crypto/sodium.hpp"

namespace vexa::crypto {

namespace {

using ChaChaState = std::array<std::uint32_t, 16>;

constexpr std::size_t kChaChaBlockLen = 64;

std::uint32_t chacha_load_le(const std::uint8_t* p) { return base::wire::load_le32({p, 4}); }

constexpr std::uint32_t chacha_rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void chacha_quarter(ChaChaState& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  s[a] += s[b];
  s[d] = chacha_rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = chacha_rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = chacha_rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = chacha_rotl(s[b] ^ s[c], 7);
}

// Leaves the counter, word 12, at 0: callers set it before producing data keystream, while the tag
// relies on 0.
ChaChaState chacha_initial(ChaChaKey key, AeadNonce nonce) {
  ChaChaState s{};
  detail::chacha_key_words(key, std::span(s).first<12>());
  for (std::size_t i = 0; i < 3; ++i) {
    s[13 + i] = chacha_load_le(nonce.data() + 4 * i);
  }
  return s;
}

// One keystream block of `rounds` rounds (a column and a diagonal round per
// double round), serialised little-endian.
void chacha_block(const ChaChaState& input, unsigned rounds, std::uint8_t* out) {
  ChaChaState s = input;
  // Each pass is two rounds, so an odd count is rounded up: 7 runs as 8.
  for (unsigned r = 0; r < rounds; r += 2) {
    chacha_quarter(s, 0, 4, 8, 12);
    chacha_quarter(s, 1, 5, 9, 13);
    chacha_quarter(s, 2, 6, 10, 14);
    chacha_quarter(s, 3, 7, 11, 15);
    chacha_quarter(s, 0, 5, 10, 15);
    chacha_quarter(s, 1, 6, 11, 12);
    chacha_quarter(s, 2, 7, 8, 13);
    chacha_quarter(s, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    // Adding the input state back is what keeps the block from being run backwards to the key.
    base::wire::store_le32({out + 4 * i, 4}, s[i] + input[i]);
  }
}

struct PolyCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// The RFC 8439 tag: Poly1305 keyed by keystream block 0 over the
// associated data and the ciphertext, each padded to 16 bytes, then both
// lengths as 64-bit little-endian numbers.
bool chacha_poly_tag(unsigned rounds, const ChaChaState& initial, base::ConstByteSpan aad,
                     base::ConstByteSpan ciphertext, std::uint8_t* tag) {
  EVP_MAC* poly1305 = detail::evp_algorithms().poly1305;
  if (poly1305 == nullptr) {
    return false;
  }
  std::uint8_t block0[kChaChaBlockLen];
  chacha_block(initial, rounds, block0);
  std::unique_ptr<EVP_MAC_CTX, PolyCtxFree> ctx(EVP_MAC_CTX_new(poly1305));
  // Only the first 32 of the block's 64 bytes key Poly1305. The block is wiped right after,
  // whether or not the init succeeded.
  bool ok = ctx && EVP_MAC_init(ctx.get(), block0, kChaChaKeyLen, nullptr) == 1;
  OPENSSL_cleanse(block0, sizeof block0);
  static const std::uint8_t kZeros[16] = {};
  std::uint8_t lengths[16];
  base::wire::store_le64({lengths, 8}, aad.size());
  base::wire::store_le64({lengths + 8, 8}, ciphertext.size());
  for (base::ConstByteSpan part : {aad, ciphertext}) {
    if (ok && !part.empty()) {
      ok = EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
    }
    // A part of 20 bytes gets 12 zeros; one that is empty or a multiple of 16 gets none. The
    // lengths that follow tell padding from data.
    if (ok && part.size() % 16 != 0) {
      ok = EVP_MAC_update(ctx.get(), kZeros, 16 - part.size() % 16) == 1;
    }
  }
  std::size_t len = 0;
  return ok && EVP_MAC_update(ctx.get(), lengths, sizeof lengths) == 1 &&
         EVP_MAC_final(ctx.get(), tag, &len, kAeadTagLen) == 1 && len == kAeadTagLen;
}

// `state` is a copy, so the caller's counter does not advance. The counter is 32 bits wide and
// wraps without carrying into the nonce. What is left of a last partial block is dropped, so a
// stream split over several calls must be cut at multiples of 64 bytes, with the counter moved on
// to match.
void chacha_xor_from(unsigned rounds, ChaChaState state, base::ByteSpan data) {
  std::uint8_t block[kChaChaBlockLen];
  for (std::size_t at = 0; at < data.size(); at += kChaChaBlockLen) {
    chacha_block(state, rounds, block);
    ++state[12];
    const std::size_t n = std::min(kChaChaBlockLen, data.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      data[at + i] ^= block[i];
    }
  }
  OPENSSL_cleanse(block, sizeof block);
}

}  // namespace

namespace detail {

void chacha_key_words(ChaChaKey key, std::span<std::uint32_t, 12> words) {
  words[0] = 0x61707865u;  // "expand 32-byte k"
  words[1] = 0x3320646eu;
  words[2] = 0x79622d32u;
  words[3] = 0x6b206574u;
  for (std::size_t i = 0; i < 8; ++i) words[4 + i] = chacha_load_le(key.data() + 4 * i);
}


// The derived key is wiped on every way out of the seal and open functions that hold it.
XChaChaKeys::~XChaChaKeys() { OPENSSL_cleanse(key.data(), key.size()); }

void xchacha_keys(ChaChaKey key, XNonce nonce, XChaChaKeys& keys) {
  hchacha20(key, nonce.first<16>(), keys.key);
  // The first 16 bytes of the long nonce went into the subkey; the last 8 land in bytes 4 to 11 of
  // the short one, whose first 4 are not written here.
  std::copy(nonce.begin() + 16, nonce.end(), keys.nonce.begin() + 4);
}

}  // namespace detail

void chacha_xor(unsigned rounds, ChaChaKey key, AeadNonce nonce, std::uint32_t counter, base::ByteSpan data) {
  ChaChaState state = chacha_initial(key, nonce);
  state[12] = counter;
  chacha_xor_from(rounds, state, data);
}

bool chacha_poly1305_seal(unsigned rounds, ChaChaKey key, AeadNonce nonce, base::ByteSpan data, AeadTag tag,
                          base::ConstByteSpan aad) {
  ChaChaState state = chacha_initial(key, nonce);
  // Block 0 is kept for the Poly1305 key; encrypting data with it would expose that key to anyone
  // who knows the plaintext. The counter goes back to 0 for the tag, which covers the ciphertext
  // and so comes second. If the tag fails, `data` is already encrypted.
  state[12] = 1;
  chacha_xor_from(rounds, state, data);
  state[12] = 0;
  return chacha_poly_tag(rounds, state, aad, data, tag.data());
}

bool chacha_poly1305_open(unsigned rounds, ChaChaKey key, AeadNonce nonce, base::ByteSpan data, AeadConstTag tag,
                          base::ConstByteSpan aad) {
  ChaChaState state = chacha_initial(key, nonce);
  std::uint8_t expected[kAeadTagLen];
  // Checked before anything is decrypted: a forged datagram leaves the
  // caller's bytes as they came.
  if (!chacha_poly_tag(rounds, state, aad, data, expected) || CRYPTO_memcmp(expected, tag.data(), kAeadTagLen) != 0) {
    return false;
  }
  state[12] = 1;
  chacha_xor_from(rounds, state, data);
  return true;
}

bool xchacha_poly1305_seal(unsigned rounds, ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadTag tag,
                           base::ConstByteSpan aad) {
  detail::XChaChaKeys keys;
  detail::xchacha_keys(key, nonce, keys);
  return chacha_poly1305_seal(rounds, keys.key, keys.nonce, data, tag, aad);
}

bool xchacha_poly1305_open(unsigned rounds, ChaChaKey key, XNonce nonce, base::ByteSpan data, AeadConstTag tag,
                           base::ConstByteSpan aad) {
  detail::XChaChaKeys keys;
  detail::xchacha_keys(key, nonce, keys);
  return chacha_poly1305_open(rounds, keys.key, keys.nonce, data, tag, aad);
}

}  // namespace vexa::crypto
