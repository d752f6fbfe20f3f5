/*
 * Tests HKDF over SHA-256 and SHA-384, with kRows driving each test through both. Label expansion
 * is compared with OpenSSL's TLS 1.3 KDF, signing with a direct HMAC call, and the extract forms
 * with each other through the block they expand to. The size test makes one longest output and
 * checks shorter or differently cut requests against its start.
 */
#include "tls/keys/hkdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.hpp"
#include "crypto/hmac.hpp"
#include "kdf_oracle.hpp"
#include "support/hex.hpp"

namespace vexa::tls::keys {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::concat;

struct HkdfRow {
  const Hkdf* hkdf;
  const char* digest;
  std::size_t hash_len;
};

// The digest string is the name the oracle hands to OpenSSL, and hash_len has to be that digest's
// output size, because the tests build secrets and limits from it.
const HkdfRow kRows[] = {{&hkdf_sha256(), "SHA2-256", 32}, {&hkdf_sha384(), "SHA2-384", 48}};

Bytes pattern(std::size_t n, std::uint8_t start) { return vexa::testing::pattern_bytes(n, start, 13); }

TEST(Hkdf, ExpandLabelAgreesWithTheLibrary) {
  struct Case {
    std::string label;
    std::size_t context_len, out_len;
  };
  // Lengths are picked around block edges: 48 bytes are one SHA-384 block but one and a half of
  // SHA-256, and 100 bytes need four or three blocks. The last row fills both one-byte length
  // fields: "tls13 " plus 249 letters is 255, and so is the context.
  const Case cases[] = {{"key", 0, 16},           {"iv", 0, 12},         {"finished", 0, 48},
                        {"c hs traffic", 32, 32}, {"exporter", 48, 100}, {std::string(249, 'l'), 255, 1}};
  for (const HkdfRow& row : kRows) {
    const Bytes secret = pattern(row.hash_len, 1);
    const auto expander = row.hkdf->expander_for_okm(SecretBlock::copy_of(secret));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(row.digest) + " " + c.label.substr(0, 20));
      const Bytes context = pattern(c.context_len, 7);
      Bytes out(c.out_len);
      ASSERT_TRUE(expand_label(*expander, c.label, context, out));
      EXPECT_EQ(out, vexa::testing::oracle_expand_label(row.digest, secret, c.label, context, c.out_len));
    }
  }
}

TEST(Hkdf, ExpandLimitsAndPieces) {
  for (const HkdfRow& row : kRows) {
    SCOPED_TRACE(row.digest);
    const auto expander = row.hkdf->extract_from_secret(std::nullopt, pattern(20, 3));
    EXPECT_EQ(expander->hash_len(), row.hash_len);
    const Bytes info = pattern(40, 5);
    const base::ConstByteSpan whole[] = {info};
    // HKDF numbers its blocks with one byte, so 255 blocks are the most it can give: 8160 bytes
    // for SHA-256 and 12240 for SHA-384.
    Bytes most(255 * row.hash_len);
    ASSERT_TRUE(expander->expand_slice(whole, most));
    Bytes over(255 * row.hash_len + 1, 0xEE);
    EXPECT_FALSE(expander->expand_slice(whole, over));
    // The fill is intact, so a refused request writes nothing, not even the blocks that would have
    // fitted.
    EXPECT_EQ(over, Bytes(over.size(), 0xEE));
    // Any cut of the info, and any shorter output, gives the same start.
    const base::ConstByteSpan cut[] = {base::ConstByteSpan(info).first(1),
                                       {},
                                       base::ConstByteSpan(info).subspan(1, 30),
                                       base::ConstByteSpan(info).subspan(31)};
    // Five bytes past one block make the pieces go through a second block's input too. The cuts
    // are 1, 0, 30 and 9 bytes, together the 40 of info.
    Bytes pieces(row.hash_len + 5);
    ASSERT_TRUE(expander->expand_slice(cut, pieces));
    EXPECT_EQ(pieces, Bytes(most.begin(), most.begin() + static_cast<std::ptrdiff_t>(pieces.size())));
    EXPECT_EQ(bytes_of(expander->expand_block(whole)),
              Bytes(most.begin(), most.begin() + static_cast<std::ptrdiff_t>(row.hash_len)));
  }
}

TEST(Hkdf, ExtractForms) {
  for (const HkdfRow& row : kRows) {
    SCOPED_TRACE(row.digest);
    const Bytes zeros(row.hash_len, 0), secret = pattern(33, 9);
    const InfoPieces info;
    const Bytes absent = bytes_of(row.hkdf->extract_from_secret(std::nullopt, secret)->expand_block(info));
    // An absent salt stands for hash_len zero bytes, as HKDF defines it.
    EXPECT_EQ(absent, bytes_of(row.hkdf->extract_from_secret(base::ConstByteSpan(zeros), secret)->expand_block(info)));
    EXPECT_EQ(bytes_of(row.hkdf->extract_from_zero_ikm(std::nullopt)->expand_block(info)),
              bytes_of(row.hkdf->extract_from_secret(std::nullopt, zeros)->expand_block(info)));
    // The block's used bytes are the key, not the whole 64-byte buffer.
    const Bytes key32 = pattern(32, 1), key64 = concat({key32, pattern(32, 2)});
    const Bytes message = pattern(10, 2);
    const HmacTag tag = row.hkdf->hmac_sign(SecretBlock::copy_of(key32), message);
    EXPECT_EQ(tag.size(), row.hash_len);
    Bytes direct(row.hash_len);
    ASSERT_TRUE(
        crypto::hmac(row.hash_len == 32 ? crypto::Digest::Sha256 : crypto::Digest::Sha384, key32, message, direct));
    EXPECT_EQ(bytes_of(tag), direct);
    // Both keys share their first 32 bytes, so the tags can differ only through the rest.
    EXPECT_NE(bytes_of(tag), bytes_of(row.hkdf->hmac_sign(SecretBlock::copy_of(key64), message)));
    EXPECT_FALSE(row.hkdf->fips());

    // A share the exchange refuses comes back as its error.
    auto kx = x25519_group().start();
    ASSERT_TRUE(kx);
    // Five bytes cannot be an X25519 key, which has 32.
    EXPECT_EQ(row.hkdf->extract_from_kx_shared_secret(std::nullopt, std::move(*kx), Bytes(5, 1)).error(),
              codec::TlsError(codec::PeerMisbehaved::InvalidKeyShare));
  }
}

}  // namespace
}  // namespace vexa::tls::keys
