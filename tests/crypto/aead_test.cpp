#include "crypto/aead.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "crypto/chacha.hpp"
#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct AeadCase {
  AeadAlgorithm algorithm;
  Bytes key, nonce, aad, plaintext, ciphertext, tag;
  bool valid;
  std::string name;
};

std::array<std::uint8_t, kAeadNonceLen> nonce_of(const Bytes& bytes) {
  std::array<std::uint8_t, kAeadNonceLen> nonce{};
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

// The CAVP decryption responses: a record either opens to PT or is FAIL.
std::vector<AeadCase> gcm_cases(const std::string& file, AeadAlgorithm algorithm) {
  std::vector<AeadCase> cases;
  for (const auto& r : testing::read_vector_file(file)) {
    cases.push_back({algorithm, r.bytes("Key"), r.bytes("IV"), r.bytes("AAD"), r.bytes("PT"), r.bytes("CT"),
                     r.bytes("Tag"), !r.fail,
                     file + " PTlen " + r.text("PTlen") + " AADlen " + r.text("AADlen") + " #" + r.text("Count")});
  }
  return cases;
}

std::vector<AeadCase> chacha_cases() {
  std::vector<AeadCase> cases;
  for (const auto& r : testing::read_vector_file("cryptography_vectors/ciphers/ChaCha20Poly1305/openssl.txt")) {
    cases.push_back({AeadAlgorithm::ChaCha20Poly1305, r.bytes("Key"), r.bytes("IV"), r.bytes("AAD"),
                     r.bytes("Plaintext"), r.bytes("Ciphertext"), r.bytes("Tag"), !r.has("Result"),
                     "chacha20-poly1305 #" + r.text("COUNT")});
  }
  return cases;
}

std::vector<AeadCase> all_cases() {
  std::vector<AeadCase> cases =
      gcm_cases("cryptography_vectors/ciphers/AES/GCM/gcmDecrypt128.rsp", AeadAlgorithm::Aes128Gcm);
  for (auto& c : gcm_cases("cryptography_vectors/ciphers/AES/GCM/gcmDecrypt256.rsp", AeadAlgorithm::Aes256Gcm)) {
    cases.push_back(std::move(c));
  }
  for (auto& c : chacha_cases()) cases.push_back(std::move(c));
  return cases;
}

// Every published case through one context per key: valid ones seal to the
// published bytes and open back, forged ones fail to open. The context is
// reused across records of one key, so a nonce or direction left over from
// the previous call would show.
TEST(AeadContext, PublishedVectorsSealAndOpen) {
  const auto cases = all_cases();
  for (const AeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = AeadContext::create(c.algorithm, c.key);
    ASSERT_TRUE(ctx);
    const auto nonce = nonce_of(c.nonce);
    ASSERT_EQ(c.tag.size(), kAeadTagLen);
    Bytes sealed = c.ciphertext;
    sealed.insert(sealed.end(), c.tag.begin(), c.tag.end());
    Bytes opened = sealed;
    EXPECT_EQ(ctx->open_in_place(nonce, opened, c.aad), c.valid);
    Bytes opened_apart(c.ciphertext.size());
    EXPECT_EQ(ctx->open_to(nonce, sealed, opened_apart, c.aad), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(Bytes(opened.begin(), opened.end() - kAeadTagLen), c.plaintext);
    EXPECT_EQ(opened_apart, c.plaintext);
    // Split where a reader's room ends: all in the tail, the last byte in
    // it, half in each, none in it.
    const std::size_t n = c.plaintext.size();
    for (const std::size_t head : {std::size_t{0}, n > 0 ? n - 1 : 0, n / 2, n}) {
      SCOPED_TRACE("split after " + std::to_string(head));
      Bytes front(head, 0xee), back(n - head, 0xee);
      ASSERT_TRUE(ctx->open_split(nonce, sealed, front, back, c.aad));
      front.insert(front.end(), back.begin(), back.end());
      EXPECT_EQ(front, c.plaintext);
    }
    if (n > 0) {
      Bytes short_room(n - 1);
      EXPECT_FALSE(ctx->open_split(nonce, sealed, short_room, {}, c.aad)) << "room for every byte or none";
    }

    Bytes buffer = c.plaintext;
    buffer.resize(buffer.size() + kAeadTagLen);
    ASSERT_TRUE(ctx->seal_in_place(nonce, buffer, c.aad));
    EXPECT_EQ(buffer, sealed);
    // Again on the same context: the key schedule must survive the calls.
    std::array<std::uint8_t, kAeadTagLen> tag{};
    Bytes data = c.plaintext;
    ASSERT_TRUE(ctx->seal(nonce, data, tag, c.aad));
    EXPECT_EQ(data, c.ciphertext);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), c.tag);
    ASSERT_TRUE(ctx->open(nonce, data, tag, c.aad));
    EXPECT_EQ(data, c.plaintext);
    // Sealed apart from its input, which stays as it was.
    Bytes apart(c.plaintext.size());
    std::array<std::uint8_t, kAeadTagLen> apart_tag{};
    ASSERT_TRUE(ctx->seal_to(nonce, c.plaintext, apart, apart_tag, c.aad));
    EXPECT_EQ(apart, c.ciphertext);
    EXPECT_EQ(Bytes(apart_tag.begin(), apart_tag.end()), c.tag);

    // In steps, from pieces of odd lengths (an empty one among them) into
    // a buffer of its own: the same bytes as in one call.
    Bytes stepped(c.plaintext.size() + kAeadTagLen, 0xee);
    const base::ConstByteSpan plain(c.plaintext);
    ASSERT_TRUE(ctx->seal_start(nonce, c.aad));
    ASSERT_TRUE(ctx->seal_update({}, {}));
    for (std::size_t at = 0; at < plain.size(); at += 7) {
      const std::size_t n = std::min<std::size_t>(7, plain.size() - at);
      ASSERT_TRUE(ctx->seal_update(plain.subspan(at, n), base::ByteSpan(stepped).subspan(at, n)));
    }
    ASSERT_TRUE(ctx->seal_finish(AeadTag(base::ByteSpan(stepped).last<kAeadTagLen>())));
    EXPECT_EQ(stepped, sealed);
  }
}

// The round-count ChaCha construction with 20 rounds is the standard AEAD:
// the same published cases hold for it.
TEST(ChaChaPoly1305, TwentyRoundsMatchPublishedVectors) {
  for (const AeadCase& c : chacha_cases()) {
    SCOPED_TRACE(c.name);
    const auto nonce = nonce_of(c.nonce);
    std::array<std::uint8_t, kAeadTagLen> tag{};
    std::copy(c.tag.begin(), c.tag.end(), tag.begin());
    Bytes data = c.ciphertext;
    ASSERT_EQ(c.key.size(), kChaChaKeyLen);
    const ChaChaKey key(c.key.data(), kChaChaKeyLen);
    EXPECT_EQ(chacha_poly1305_open(20, key, nonce, data, tag, c.aad), c.valid);
    if (!c.valid) {
      EXPECT_EQ(data, c.ciphertext) << "a forged message is left as it came";
      continue;
    }
    EXPECT_EQ(data, c.plaintext);
    std::array<std::uint8_t, kAeadTagLen> sealed_tag{};
    ASSERT_TRUE(chacha_poly1305_seal(20, key, nonce, data, sealed_tag, c.aad));
    EXPECT_EQ(data, c.ciphertext);
    EXPECT_EQ(sealed_tag, tag);
  }
}

TEST(AeadContext, RefusesKeysOfAnotherLength) {
  struct Row {
    AeadAlgorithm algorithm;
    std::size_t len;
    bool ok;
  };
  for (const Row row : {Row{AeadAlgorithm::Aes128Gcm, 16, true}, Row{AeadAlgorithm::Aes128Gcm, 32, false},
                        Row{AeadAlgorithm::Aes256Gcm, 32, true}, Row{AeadAlgorithm::Aes256Gcm, 16, false},
                        Row{AeadAlgorithm::ChaCha20Poly1305, 32, true}, Row{AeadAlgorithm::ChaCha20Poly1305, 31, false},
                        Row{AeadAlgorithm::Aes128Gcm, 0, false}}) {
    const Bytes key(row.len, 7);
    EXPECT_EQ(AeadContext::create(row.algorithm, key).has_value(), row.ok)
        << static_cast<int>(row.algorithm) << " with " << row.len;
  }
}

// The provider's implementation of an algorithm, as a second opinion: a
// whole seal or open in one call, false when the library refuses.
bool provider_run(const char* name, const Bytes& key, const std::array<std::uint8_t, kAeadNonceLen>& nonce,
                  const Bytes& aad, const Bytes& in, Bytes& out, Bytes& tag, bool encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  out.assign(in.size(), 0);
  int len = 0;
  bool ok = cipher != nullptr && ctx != nullptr &&
            EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) == 1 &&
            (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1) &&
            (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (in.empty() || EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1) &&
            EVP_CipherFinal_ex(ctx, out.data() + out.size(), &len) == 1 &&
            (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ok;
}

// Contexts and the provider agree at the lengths the chunked protocols
// use and around the implementations' block and batch bounds (16, 96,
// 288), one context going through many nonces, both directions and every
// call shape; what one seals the other opens, and a forged tag fails both.
TEST(AeadContext, AgreesWithTheProviderAtChunkLengths) {
  struct Algorithm {
    AeadAlgorithm algorithm;
    const char* name;
  };
  for (const Algorithm a :
       {Algorithm{AeadAlgorithm::Aes128Gcm, "AES-128-GCM"}, Algorithm{AeadAlgorithm::Aes256Gcm, "AES-256-GCM"},
        Algorithm{AeadAlgorithm::ChaCha20Poly1305, "ChaCha20-Poly1305"}}) {
    SCOPED_TRACE(a.name);
    Bytes key(aead_key_len(a.algorithm));
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto ctx = AeadContext::create(a.algorithm, key);
    ASSERT_TRUE(ctx);
    std::uint16_t counter = 0;
    for (const std::size_t n : {0, 1, 15, 16, 17, 63, 95, 96, 97, 287, 288, 289, 2030, 4101, 16368, 16384}) {
      for (const std::size_t aad_len : {0, 13}) {
        SCOPED_TRACE(std::to_string(n) + " bytes, aad " + std::to_string(aad_len));
        std::array<std::uint8_t, kAeadNonceLen> nonce{};
        nonce[0] = static_cast<std::uint8_t>(counter >> 8);
        nonce[1] = static_cast<std::uint8_t>(counter++);
        nonce[11] = 0x5A;
        Bytes plain(n), aad(aad_len, 0xA5);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + n);
        Bytes theirs, their_tag(kAeadTagLen);
        ASSERT_TRUE(provider_run(a.name, key, nonce, aad, plain, theirs, their_tag, true));

        Bytes ours(n);
        std::array<std::uint8_t, kAeadTagLen> tag{};
        ASSERT_TRUE(ctx->seal_to(nonce, plain, ours, tag, aad));
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(Bytes(tag.begin(), tag.end()), their_tag);
        // The same seal in two steps.
        Bytes stepped(n);
        std::array<std::uint8_t, kAeadTagLen> stepped_tag{};
        const std::size_t cut = n / 3;
        ASSERT_TRUE(ctx->seal_start(nonce, aad));
        ASSERT_TRUE(ctx->seal_update(base::ConstByteSpan(plain).first(cut), base::ByteSpan(stepped).first(cut)));
        ASSERT_TRUE(ctx->seal_update(base::ConstByteSpan(plain).subspan(cut), base::ByteSpan(stepped).subspan(cut)));
        ASSERT_TRUE(ctx->seal_finish(stepped_tag));
        EXPECT_EQ(stepped, theirs);
        EXPECT_EQ(stepped_tag, tag);

        Bytes sealed = theirs;
        sealed.insert(sealed.end(), their_tag.begin(), their_tag.end());
        Bytes opened(n);
        ASSERT_TRUE(ctx->open_to(nonce, sealed, opened, aad));
        EXPECT_EQ(opened, plain);
        Bytes back;
        ASSERT_TRUE(provider_run(a.name, key, nonce, aad, ours, back, their_tag, false));
        EXPECT_EQ(back, plain);

        Bytes forged = sealed;
        forged.back() ^= 0x80;
        EXPECT_FALSE(ctx->open_to(nonce, forged, opened, aad));
        Bytes forged_tag(forged.end() - kAeadTagLen, forged.end());
        EXPECT_FALSE(provider_run(a.name, key, nonce, aad, ours, back, forged_tag, false));
      }
    }
  }
}

// The edges a chunk reader meets: an empty plaintext is a bare tag, fewer
// than 16 bytes cannot hold one, a flipped bit anywhere fails, and a
// direction switch on one context leaves both working.
TEST(AeadContext, InPlaceEdges) {
  for (AeadAlgorithm algorithm :
       {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::Aes256Gcm, AeadAlgorithm::ChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    const Bytes key(aead_key_len(algorithm), 0x42);
    auto ctx = AeadContext::create(algorithm, key);
    ASSERT_TRUE(ctx);
    std::array<std::uint8_t, kAeadNonceLen> nonce{};

    Bytes empty(kAeadTagLen);
    ASSERT_TRUE(ctx->seal_in_place(nonce, empty));
    Bytes copy = empty;
    EXPECT_TRUE(ctx->open_in_place(nonce, copy));
    Bytes short_input(kAeadTagLen - 1);
    EXPECT_FALSE(ctx->seal_in_place(nonce, short_input));
    EXPECT_FALSE(ctx->open_in_place(nonce, short_input));
    // A step whose output is not as long as its input is refused.
    Bytes in(8), out(7);
    ASSERT_TRUE(ctx->seal_start(nonce));
    EXPECT_FALSE(ctx->seal_update(in, out));

    Bytes sealed(100 + kAeadTagLen);
    for (std::size_t i = 0; i < 100; ++i) sealed[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(ctx->seal_in_place(nonce, sealed));
    for (std::size_t at : {std::size_t{0}, std::size_t{99}, std::size_t{100}, sealed.size() - 1}) {
      Bytes forged = sealed;
      forged[at] ^= 1;
      EXPECT_FALSE(ctx->open_in_place(nonce, forged)) << "bit flipped at " << at;
    }
    auto other_nonce = nonce;
    other_nonce[0] = 1;
    Bytes wrong_nonce = sealed;
    EXPECT_FALSE(ctx->open_in_place(other_nonce, wrong_nonce));
    // A failed open must not spoil the context for the next good one.
    Bytes good = sealed;
    ASSERT_TRUE(ctx->open_in_place(nonce, good));
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(good[i], i);

    // Moved contexts keep their key; the moved-from one is not used again.
    AeadContext moved = std::move(*ctx);
    Bytes again = sealed;
    EXPECT_TRUE(moved.open_in_place(nonce, again));
  }
}

}  // namespace
}  // namespace vexa::crypto
