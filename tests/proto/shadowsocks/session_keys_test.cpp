// The Shadowsocks key schedule: master keys of each method and password
// form, the subkeys of both schedules against outside references, the
// nonce counter and the cipher error texts.
#include "proto/shadowsocks/session_keys.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "base/text.hpp"
#include "proto/shadowsocks/evp_bytes_to_key.hpp"
#include "proto/shadowsocks/evp_oracle.hpp"
#include "support/hex.hpp"

namespace vexa::proto::shadowsocks::session_keys_test {
namespace {

// Pins the path from a method name and password to the values that seal traffic: the master key,
// the subkey derived from it with a salt, and the nonce that counts up, along with the errors met
// on the way. Keys and salts are byte ramps from counting, so 32 bytes from 0x20 run 20 to 3f.
// Results are checked against fixed hex or against OpenSSL's own HKDF. The tests share only
// constants and can run in any order.
base::Bytes counting(std::size_t n, std::uint8_t from) {
  base::Bytes out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

// b64 of the bytes 00 01 .. 1f and 00 .. 0f.
constexpr std::string_view kPsk32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPsk16 = "AAECAwQFBgcICQoLDA0ODw==";

// Classic methods stretch a password of any length, while 2022 methods take it as base64 that must
// decode to exactly the method's key length: 32 bytes are refused for AES-128 and 16 for AES-256.
// Two keys joined by a colon are refused too. An unsupported method is reported as such even when
// its PSK would decode.
TEST(SsMasterKey, EachMethodAndPasswordForm) {
  struct Case {
    std::string method;
    std::string password;
    std::string want;  // hex of the key, or the error text
  };
  // The 16-byte key is the beginning of the 32-byte one for the same password, so both classic
  // rows build on it.
  const std::string evp16 = "d41d8cd98f00b204e9800998ecf8427e";
  const Case cases[] = {
      {"aes-128-gcm", "", evp16},
      // The second digest is MD5 of the first (and the empty password).
      {"aes-256-gcm", "", evp16 + "59adb24ef3cdbe0297f05b395827453f"},
      {"2022-blake3-aes-128-gcm", std::string(kPsk16), "000102030405060708090a0b0c0d0e0f"},
      {"2022-blake3-chacha20-poly1305", std::string(kPsk32),
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      // Line breaks anywhere are dropped.
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcI\nCQoLDA0O\r\nDw==", "000102030405060708090a0b0c0d0e0f"},
      {"2022-blake3-aes-128-gcm", std::string(kPsk32), "PSK base64 解码失败"},
      {"2022-blake3-aes-256-gcm", std::string(kPsk16), "PSK base64 解码失败"},
      {"2022-blake3-aes-256-gcm", std::string(kPsk32) + ":" + std::string(kPsk32), "PSK base64 解码失败"},
      {"2022-blake3-aes-128-gcm", "", "PSK base64 解码失败"},
      {"2022-blake3-aes-128-gcm", "\r\n", "PSK base64 解码失败"},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=a", "PSK base64 解码失败"},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw===", "PSK base64 解码失败"},
      {"AES-128-GCM", "p", "不支持的 method: AES-128-GCM"},
      {"aes-128-gcm ", "p", "不支持的 method: aes-128-gcm "},
      {"2022-blake3-chacha8-poly1305", std::string(kPsk32), "不支持的 method: 2022-blake3-chacha8-poly1305"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " / " + c.password);
    const auto key = master_key(c.method, c.password);
    // Whether master_key succeeded decides how the row's last field is read, as hex or as error
    // text.
    if (key) {
      EXPECT_EQ(*key, testing::hex(c.want));
    } else {
      EXPECT_EQ(key.error().text(), c.want);
    }
  }
}

TEST(SsSubkey, ClassicIsHkdfSha1AndNewIsBlake3) {
  const base::Bytes salt32 = counting(32, 0x20);
  for (const std::string_view method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    const auto master = master_key(method, "pw");
    ASSERT_TRUE(master.has_value());
    // The salt is as long as the master key: aes-128-gcm takes only 20 to 2f, the 32-byte methods
    // take the whole ramp.
    const base::ConstByteSpan salt = base::ConstByteSpan(salt32).first(master->size());
    const auto sub = derive_subkey(method, *master, salt);
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(*sub, test::evp_classic_subkey(*master, salt, master->size()));
  }
  // b3sum --derive-key "shadowsocks 2022 session subkey" over key || salt.
  const auto sub256 = derive_subkey("2022-blake3-aes-256-gcm", counting(32, 0), counting(32, 0x20));
  ASSERT_TRUE(sub256.has_value());
  EXPECT_EQ(*sub256, testing::hex("374fca03e4dae7f998fd7e59c1edfcc8e3197f4db1c19ca1671be3b66a92ddda"));
  // Key 00 to 0f and salt 10 to 1f form one ramp without repeats, so swapping the two or dropping
  // a part would change the digest. The subkey is as long as the key, 16 bytes here and 32 above.
  const auto sub128 = derive_subkey("2022-blake3-aes-128-gcm", counting(16, 0), counting(16, 0x10));
  ASSERT_TRUE(sub128.has_value());
  EXPECT_EQ(*sub128, testing::hex("bc32fb8d5205f7b84f9691dfb9f04ff3"));
}

// Byte 0 is the lowest, so a carry moves to the right in the hex: ff 00 becomes 00 01. After
// twelve ff bytes the count starts again at zero and reports nothing.
TEST(SsNonce, CountsLittleEndianAndWraps) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"000000000000000000000000", "010000000000000000000000"},
      {"ff0000000000000000000000", "000100000000000000000000"},
      {"ffff00000000000000000000", "000001000000000000000000"},
      {"feffffffffffffffffffffff", "ffffffffffffffffffffffff"},
      {"ffffffffffffffffffffffff", "000000000000000000000000"},
  };
  for (const auto& c : cases) {
    Nonce n{};
    const auto bytes = testing::hex(c.before);
    // The copy is not bounded by the nonce, so each row has to hold exactly 12 bytes, 24 hex
    // digits.
    std::copy(bytes.begin(), bytes.end(), n.begin());
    increment_nonce(n);
    EXPECT_EQ(base::Bytes(n.begin(), n.end()), testing::hex(c.after)) << c.before;
  }
}

TEST(SsCipherError, TextsAndDebugForms) {
  struct Case {
    // Length faults carry the wanted size first and the actual one second; the other faults are
    // built without sizes, and their texts show none.
    CipherError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {CipherError::key_length(32, 16), "子密钥长度错误: 期望 32, 实际 16", "KeyLength { want: 32, got: 16 }"},
      {{CipherFault::NonceLength, 12, 8}, "nonce 长度错误: 期望 12, 实际 8", "NonceLength { want: 12, got: 8 }"},
      {CipherError::unsupported("rc4"), "不支持的 method: rc4", "UnsupportedMethod(\"rc4\")"},
      {{CipherFault::Aead}, "AEAD seal/open 失败", "Aead"},
      {{CipherFault::ZeroChunk}, "非法的零长度块", "ZeroChunk"},
      {{CipherFault::BadClientSessionId}, "bad client session", "BadClientSessionId"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The layer's name, a colon and a space go in front of the cipher's own text.
  EXPECT_EQ(layer_error("ss aead conn", CipherError{CipherFault::Aead}).message(), "ss aead conn: AEAD seal/open 失败");
}

TEST(SsChunkCipher, KeyOfTheWrongLengthIsRefused) {
  const auto cipher = ChunkCipher::create(AeadKind::Aes256Gcm, counting(16, 0));
  ASSERT_FALSE(cipher.has_value());
  // Compares the whole error, so a swap of wanted (32 for AES-256) and given (16) would show.
  EXPECT_EQ(cipher.error(), CipherError::key_length(32, 16));
}

}  // namespace
}  // namespace vexa::proto::shadowsocks::session_keys_test
