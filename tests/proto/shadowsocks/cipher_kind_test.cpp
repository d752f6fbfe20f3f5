// The method tables of the Shadowsocks family and the password key.
#include "proto/shadowsocks/cipher_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "proto/shadowsocks/evp_bytes_to_key.hpp"
#include "proto/shadowsocks/simple_obfs.hpp"
#include "support/hex.hpp"

namespace vexa::proto::shadowsocks {
namespace {

// Drives the name lookups and the password key from tables: a row holds an input and its expected
// results, and one loop puts every row through the same calls, with a trace that names the failing
// row. AEAD method names and obfs modes must match to the letter, while stream cipher names match
// in any case. Password keys are compared with fixed hex. The tests share no state and can run in
// any order.
TEST(AeadMethod, ExactNamesOnly) {
  struct Case {
    std::string_view method;
    AeadKind kind;
    // An unsupported method still reports 32, so a key length never shows that a method is known;
    // callers have to look at the kind.
    std::size_t key_len;
    // Answered apart from the kind: "2022-blake3-chacha8-poly1305" is unsupported and still counts
    // as 2022, while "2022-BLAKE3-aes-128-gcm" does not, because the case differs.
    bool is_2022;
  };
  const Case cases[] = {
      {"aes-128-gcm", AeadKind::Aes128Gcm, 16, false},
      {"aes-256-gcm", AeadKind::Aes256Gcm, 32, false},
      {"chacha20-ietf-poly1305", AeadKind::ChaCha20Poly1305, 32, false},
      {"2022-blake3-aes-128-gcm", AeadKind::Aes128Gcm, 16, true},
      {"2022-blake3-aes-256-gcm", AeadKind::Aes256Gcm, 32, true},
      {"2022-blake3-chacha20-poly1305", AeadKind::ChaCha20Poly1305, 32, true},
      // Case, blanks and near names are other methods.
      {"AES-128-GCM", AeadKind::Unsupported, 32, false},
      {"aes-128-gcm ", AeadKind::Unsupported, 32, false},
      {"2022-blake3-chacha8-poly1305", AeadKind::Unsupported, 32, true},
      {"2022-BLAKE3-aes-128-gcm", AeadKind::Unsupported, 32, false},
      {"chacha20-poly1305", AeadKind::Unsupported, 32, false},
      {"aes-128-cfb", AeadKind::Unsupported, 32, false},
      {"none", AeadKind::Unsupported, 32, false},
      {"", AeadKind::Unsupported, 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method));
    const AeadKind kind = aead_kind_from_method(c.method);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(aead_key_len(kind), c.key_len);
    EXPECT_EQ(is_2022_method(c.method), c.is_2022);
    // The table's text, which outlives the name it was asked with.
    const std::string asked(c.method);
    const std::string_view kept = aead_method_name(asked);
    EXPECT_EQ(kept, kind == AeadKind::Unsupported ? std::string_view() : c.method);
    // Compares addresses, not text: a function that handed back its own argument would pass the
    // line above, but its view would dangle once the asked string is gone.
    EXPECT_NE(kept.data(), asked.data());
  }
}

TEST(StreamCipherName, AnyCaseOfTheTableNames) {
  struct Case {
    std::string_view name;
    // Empty for a name outside the table; such rows leave both lengths at 0 and the loop never
    // looks at them.
    std::optional<StreamCipherKind> kind;
    std::size_t key_len = 0;
    std::size_t iv_len = 0;
  };
  const Case cases[] = {
      {"aes-128-ctr", StreamCipherKind::Aes128Ctr, 16, 16},
      {"AES-192-CTR", StreamCipherKind::Aes192Ctr, 24, 16},
      {"Aes-256-Ctr", StreamCipherKind::Aes256Ctr, 32, 16},
      {"aes-128-cfb", StreamCipherKind::Aes128Cfb, 16, 16},
      {"aes-192-cfb", StreamCipherKind::Aes192Cfb, 24, 16},
      {"AES-256-CFB", StreamCipherKind::Aes256Cfb, 32, 16},
      {"rc4-md5", StreamCipherKind::Rc4Md5, 16, 16},
      {"RC4-MD5", StreamCipherKind::Rc4Md5, 16, 16},
      {"chacha20-ietf", StreamCipherKind::ChaCha20Ietf, 32, 12},
      {"xchacha20", StreamCipherKind::XChaCha20, 32, 24},
      {"chacha20", StreamCipherKind::ChaCha20, 32, 8},
      {"dummy", StreamCipherKind::Dummy, 16, 0},
      {"DUMMY", StreamCipherKind::Dummy, 16, 0},
      // "none" is the callers' word for the dummy cipher, not the table's.
      {"none", std::nullopt},
      {"", std::nullopt},
      {"aes-128-gcm", std::nullopt},
      {"aes-256-cfb8", std::nullopt},
      {"chacha20-ietf-poly1305", std::nullopt},
      {"aes-128-ctr ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto kind = stream_cipher_from_name(c.name);
    ASSERT_EQ(kind, c.kind);
    // Without a kind there is nothing to dereference, so the length and name checks below are only
    // for known names.
    if (!kind) continue;
    EXPECT_EQ(stream_cipher_key_len(*kind), c.key_len);
    EXPECT_EQ(stream_cipher_iv_len(*kind), c.iv_len);
    // The table gives back its own spelling, which may differ from the row's in case, as
    // "AES-192-CTR" and "Aes-256-Ctr" cannot both be the table's style.
    EXPECT_TRUE(base::ascii_iequals(stream_cipher_name(*kind), c.name));
  }
}

// The expected keys are openssl's: `openssl enc -aes-256-cbc -nosalt -md md5
// -P -pass pass:<password>` prints EVP_BytesToKey's first 48 bytes as its
// key and IV; the shorter keys are their beginnings.
TEST(EvpBytesToKey, MatchesOpenssl) {
  struct Case {
    std::string_view password;
    // Only decides where the chain of 16-byte MD5 digests is cut: 16 takes one digest, 48 takes
    // three, and 24 takes the first and half of the second. A length of 0 gives an empty key.
    std::size_t key_len;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", 16, "d41d8cd98f00b204e9800998ecf8427e"},
      {"", 32, "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f"},
      {"", 48, "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f8b8154f03b75f58a6c702235bf643629"},
      {"password", 16, "5f933566e6a228758725650790720349"},
      {"password", 32, "5f4fa1d6b8f738dad2bca62141429e91e4353ebd1847ec03057a88ca83206317"},
      {"password", 48,
       "5f4fa1d6b8f738dad2bca62141429e91e4353ebd1847ec03057a88ca83206317b7b4372cdfbcb3d16a2631b59b509e94"},
      {"a", 24, "0cc175b9c0f1b6a831c399e269772661cec520ea51ea0a47"},
      {"Hello, 世界", 32, "3dbca55819ed79f62e6f770eef640eee7c9e9233cdcb6be4d162917f378662d9"},
      {"a", 0, ""},
  };
  for (const auto& c : cases) {
    // The length belongs in the trace because the same password appears in several rows.
    SCOPED_TRACE(std::string(c.password) + "/" + std::to_string(c.key_len));
    // The password goes in as its raw bytes with an explicit size, so non-ASCII text counts in
    // bytes, not characters, and no terminator is hashed.
    const base::Bytes key = evp_bytes_to_key(
        base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(c.password.data()), c.password.size()), c.key_len);
    EXPECT_EQ(key, testing::hex(c.hex));
  }
}

// Unlike the stream cipher names, these are case-sensitive and not trimmed: "TLS" and "tls " both
// give no mode.
TEST(SimpleObfsMode, ExactWords) {
  EXPECT_EQ(obfs_mode_from_name("http"), ObfsMode::Http);
  EXPECT_EQ(obfs_mode_from_name("tls"), ObfsMode::Tls);
  for (std::string_view other : {"TLS", "Http", "", "tls ", "websocket"})
    EXPECT_EQ(obfs_mode_from_name(other), std::nullopt) << other;
}

}  // namespace
}  // namespace vexa::proto::shadowsocks
