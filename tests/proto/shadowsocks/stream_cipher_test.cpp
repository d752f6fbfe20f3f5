// The stream ciphers by kind: each kind's bytes against an outside
// reference, any cut of a stream, and the length checks.
#include "proto/shadowsocks/stream_cipher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>

#include "crypto/rc4.hpp"
#include "proto/shadowsocks/cipher_error.hpp"

namespace vexa::proto::shadowsocks {
namespace {

using base::Bytes;
using K = StreamCipherKind;

// Checks the stream ciphers against ciphertext built by other means, then checks the refusal of
// wrong lengths. For each kind, key, IV and plaintext come from pattern, reference_encrypt gives
// the expected bytes, and the code under test must reach them in one call and in pieces. The
// pieces run through one cipher object, so its position in the stream has to carry over from call
// to call. The sodium library must be initialised before the references are built.
Bytes evp_encrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size());
  int len = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  // CTR and CFB give out exactly as many bytes as they take in, so this one call yields the whole
  // ciphertext and no final step or padding room is needed.
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The kind's ciphertext built without the code under test: OpenSSL's AES
// modes and MD5, libsodium's ChaCha20 streams, and RC4 (pinned by its own
// published vectors).
Bytes reference_encrypt(K kind, const Bytes& key, const Bytes& iv, const Bytes& plain) {
  Bytes out(plain.size());
  switch (kind) {
    case K::Aes128Ctr: return evp_encrypt(EVP_aes_128_ctr(), key, iv, plain);
    case K::Aes192Ctr: return evp_encrypt(EVP_aes_192_ctr(), key, iv, plain);
    case K::Aes256Ctr: return evp_encrypt(EVP_aes_256_ctr(), key, iv, plain);
    case K::Aes128Cfb: return evp_encrypt(EVP_aes_128_cfb128(), key, iv, plain);
    case K::Aes192Cfb: return evp_encrypt(EVP_aes_192_cfb128(), key, iv, plain);
    case K::Aes256Cfb: return evp_encrypt(EVP_aes_256_cfb128(), key, iv, plain);
    case K::Rc4Md5: {
      // The RC4 key is the MD5 of key followed by IV, 32 bytes hashed to 16. The IV enters nowhere
      // else, and the order of the two matters.
      Bytes material = key;
      material.insert(material.end(), iv.begin(), iv.end());
      Bytes digest(16);
      unsigned int len = 0;
      EVP_Digest(material.data(), material.size(), digest.data(), &len, EVP_md5(), nullptr);
      out = plain;
      crypto::Rc4(digest).apply(out);
      return out;
    }
    case K::ChaCha20Ietf:
      // These libsodium calls take the nonce before the key and no lengths for either; they read
      // 12, 24 and 8 nonce bytes in the three cases, so the IV must have the kind's exact size.
      crypto_stream_chacha20_ietf_xor(out.data(), plain.data(), plain.size(), iv.data(), key.data());
      return out;
    case K::XChaCha20:
      crypto_stream_xchacha20_xor(out.data(), plain.data(), plain.size(), iv.data(), key.data());
      return out;
    case K::ChaCha20:
      crypto_stream_chacha20_xor(out.data(), plain.data(), plain.size(), iv.data(), key.data());
      return out;
    case K::Dummy: return plain;
  }
  // Reached only by a value without a case above; the empty result then fails the comparison with
  // the 150-byte output.
  return {};
}

// Steps of 13 wrap at 256 and, being odd, repeat no value within 256 bytes, so a shifted or
// swapped block is noticed. Seed 1 gives 1, 14, 27.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

TEST(StreamCipherKind, EveryKindMatchesItsReferenceAtEveryCut) {
  // A repeated call returns 1 and a failure -1, so anything from 0 up will do.
  ASSERT_GE(sodium_init(), 0);
  const Bytes plain = pattern(150, 1);
  // Needs the kinds to be numbered from 0 without gaps and Dummy to stay last; a kind placed after
  // it would not be tested.
  for (int code = 0; code <= static_cast<int>(K::Dummy); ++code) {
    const auto kind = static_cast<K>(code);
    SCOPED_TRACE(std::string(stream_cipher_name(kind)));
    const Bytes key = pattern(stream_cipher_key_len(kind), 0x30);
    const Bytes iv = pattern(stream_cipher_iv_len(kind), 0x70);
    const Bytes want = reference_encrypt(kind, key, iv, plain);

    Bytes once = plain;
    ASSERT_TRUE(encrypt_in_place(kind, key, iv, once));
    EXPECT_EQ(once, want);
    Bytes back = once;
    ASSERT_TRUE(decrypt_in_place(kind, key, iv, back));
    EXPECT_EQ(back, plain);

    // Three pieces, cut at a spread of points (inside and across blocks).
    for (std::size_t a : {0, 1, 15, 16, 17, 63, 64, 65}) {
      // The second cut is never before the first and reaches at most 150, so the subtraction below
      // cannot wrap. Equal cuts give an empty middle piece, and 150 an empty last one.
      for (std::size_t b : {a, a + 1, a + 48, std::size_t{150}}) {
        // New objects for each pair of cuts, because applying a cipher moves its stream position
        // on.
        auto enc = new_stream_cipher(kind, key, iv, false);
        auto dec = new_stream_cipher(kind, key, iv, true);
        ASSERT_TRUE(enc && dec);
        Bytes data = plain;
        const base::ByteSpan all(data);
        // The pieces must go through in stream order, which && guarantees by evaluating from left
        // to right.
        ASSERT_TRUE((*enc)->apply(all.first(a)) && (*enc)->apply(all.subspan(a, b - a)) &&
                    (*enc)->apply(all.subspan(b)));
        ASSERT_EQ(data, want) << a << "," << b;
        // The reading side cut elsewhere.
        ASSERT_TRUE((*dec)->apply(all.first(b)) && (*dec)->apply(all.subspan(b)));
        ASSERT_EQ(data, plain) << a << "," << b;
      }
    }
  }
}

// When both lengths are wrong, the key's is reported: XChaCha20 with 31 and 3 bytes names the key,
// wanted 32, and not the nonce.
TEST(StreamCipherKind, LengthsCheckedKeyFirst) {
  struct Case {
    K kind;
    std::size_t key_len, iv_len;
    CipherError want;
    std::string text;
  };
  const Case cases[] = {
      {K::ChaCha20Ietf, 32, 16, {CipherFault::NonceLength, 12, 16}, "nonce 长度错误: 期望 12, 实际 16"},
      {K::Aes256Ctr, 16, 16, CipherError::key_length(32, 16), "子密钥长度错误: 期望 32, 实际 16"},
      {K::XChaCha20, 31, 3, CipherError::key_length(32, 31), "子密钥长度错误: 期望 32, 实际 31"},
      {K::Rc4Md5, 16, 0, {CipherFault::NonceLength, 16, 0}, "nonce 长度错误: 期望 16, 实际 0"},
      {K::ChaCha20, 32, 12, {CipherFault::NonceLength, 8, 12}, "nonce 长度错误: 期望 8, 实际 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes key(c.key_len, 1), iv(c.iv_len, 2);
    auto made = new_stream_cipher(c.kind, key, iv, false);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.want);
    EXPECT_EQ(made.error().text(), c.text);
    Bytes data(5, 0x77);
    auto once = encrypt_in_place(c.kind, key, iv, data);
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error(), c.want);
    // The refusal comes before any byte is changed, so the caller's buffer still holds its data.
    EXPECT_EQ(data, Bytes(5, 0x77));
  }
  // The dummy cipher takes anything and changes nothing.
  Bytes data(5, 0x77);
  // 3 and 9 bytes differ from the 16 and 0 that the length functions give for this kind, so no
  // length check applies to it.
  ASSERT_TRUE(encrypt_in_place(K::Dummy, Bytes(3), Bytes(9), data));
  EXPECT_EQ(data, Bytes(5, 0x77));
}

}  // namespace
}  // namespace vexa::proto::shadowsocks
