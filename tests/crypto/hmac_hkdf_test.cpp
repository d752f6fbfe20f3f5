#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256, SHA-384, SHA-512): long
// keys are hashed first, so the cases with 80-byte keys (131 for RFC 4231)
// check that path too. RFC 4231's truncated case compares the leading
// bytes, as the RFC does. A key made once signs every message alike, and
// again: each tag starts from the keyed state.
TEST(Hmac, PublishedVectors) {
  struct File {
    const char* path;
    Digest digest;
  };
  for (const File file : {File{"cryptography_vectors/HMAC/rfc-2202-md5.txt", Digest::Md5},
                          File{"cryptography_vectors/HMAC/rfc-2202-sha1.txt", Digest::Sha1},
                          File{"cryptography_vectors/HMAC/rfc-4231-sha256.txt", Digest::Sha256},
                          File{"cryptography_vectors/HMAC/rfc-4231-sha384.txt", Digest::Sha384},
                          File{"cryptography_vectors/HMAC/rfc-4231-sha512.txt", Digest::Sha512}}) {
    for (const auto& r : testing::read_vector_file(file.path)) {
      SCOPED_TRACE(std::string(file.path) + " key " + r.text("Key"));
      Bytes out(digest_len(file.digest));
      ASSERT_TRUE(hmac(file.digest, r.bytes("Key"), r.bytes("Msg"), out));
      const Bytes expected = r.bytes("MD");
      ASSERT_LE(expected.size(), out.size());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);

      // The message in pieces gives the same value as in one.
      const Bytes msg = r.bytes("Msg");
      const std::size_t cut = msg.size() / 3;
      const base::ConstByteSpan parts[] = {
          base::ConstByteSpan(msg).first(cut), {}, base::ConstByteSpan(msg).subspan(cut)};
      Bytes pieces(out.size());
      ASSERT_TRUE(hmac_parts(file.digest, r.bytes("Key"), parts, pieces));
      EXPECT_EQ(pieces, out);

      auto key = HmacKey::create(file.digest, r.bytes("Key"));
      ASSERT_TRUE(key);
      for (int round = 0; round < 2; ++round) {
        Bytes tag(key->tag_len());
        ASSERT_TRUE(key->sign(parts, tag));
        EXPECT_EQ(tag, out);
      }

      // The pads absorbed once (MD5 and SHA-1 only): every tag alike.
      auto pads = BlockHmac::create(file.digest, r.bytes("Key"));
      ASSERT_EQ(pads.has_value(), file.digest == Digest::Md5 || file.digest == Digest::Sha1);
      if (!pads) continue;
      for (int round = 0; round < 2; ++round) {
        Bytes tag(pads->tag_len());
        pads->sign(msg, tag);
        EXPECT_EQ(tag, out);
      }
    }
  }
}

// One key's pads over messages around the block edges, each against the
// one-off form, in any order; keys up to past the block (hashed first).
TEST(Hmac, PadsAbsorbedOnceSignEveryMessageAsTheOneOffForm) {
  for (const Digest digest : {Digest::Md5, Digest::Sha1}) {
    for (const std::size_t key_len : {0, 20, 24, 63, 64, 65, 80}) {
      Bytes key(key_len);
      for (std::size_t i = 0; i < key_len; ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
      auto pads = BlockHmac::create(digest, key);
      ASSERT_TRUE(pads);
      for (const std::size_t len : {0, 2, 55, 56, 63, 64, 65, 119, 120, 8100}) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(digest) << " key " << key_len << " message " << len);
        Bytes msg(len);
        for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(i * 13 + key_len);
        Bytes want(digest_len(digest));
        ASSERT_TRUE(hmac(digest, key, msg, want));
        Bytes got(pads->tag_len());
        pads->sign(msg, got);
        EXPECT_EQ(got, want);
      }
    }
  }
  EXPECT_FALSE(BlockHmac::create(Digest::Sha256, Bytes(16)));
}

TEST(Hmac, EmptyKeyAndMessageAndWrongOutputLength) {
  Bytes out(20);
  ASSERT_TRUE(hmac(Digest::Sha1, {}, {}, out));
  // HMAC-SHA1 with an empty key over the empty message.
  EXPECT_EQ(out, testing::hex("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"));
  Bytes too_short(19);
  EXPECT_FALSE(hmac(Digest::Sha1, {}, {}, too_short));
}

// RFC 5869 appendix A: the SHA-256 cases 1-3 and the SHA-1 cases 4-7 (an
// empty salt, an absent salt, empty info). Each checks the extract alone,
// the expand alone from the published PRK, and the two in one.
TEST(Hkdf, Rfc5869Vectors) {
  struct File {
    const char* path;
    Digest digest;
  };
  for (const File file : {File{"cryptography_vectors/KDF/rfc-5869-HKDF-SHA256.txt", Digest::Sha256},
                          File{"cryptography_vectors/KDF/rfc-5869-HKDF-SHA1.txt", Digest::Sha1}}) {
    for (const auto& r : testing::read_vector_file(file.path)) {
      SCOPED_TRACE(std::string(file.path) + " case " + r.text("COUNT"));
      const Bytes ikm = r.bytes("IKM"), salt = r.bytes("salt"), info = r.bytes("info"), okm = r.bytes("OKM");
      ASSERT_EQ(std::to_string(okm.size()), r.text("L"));
      Bytes prk(digest_len(file.digest));
      ASSERT_TRUE(hkdf_extract(file.digest, salt, ikm, prk));
      EXPECT_EQ(prk, r.bytes("PRK"));
      Bytes out(okm.size());
      ASSERT_TRUE(hkdf_expand(file.digest, r.bytes("PRK"), info, out));
      EXPECT_EQ(out, okm);
      Bytes both(okm.size());
      ASSERT_TRUE(hkdf(file.digest, salt, ikm, info, both));
      EXPECT_EQ(both, okm);
    }
  }
}

TEST(Hkdf, OutputLengthBounds) {
  const Bytes prk(20, 1);
  Bytes most(255 * 20), one(1), none, over(255 * 20 + 1);
  EXPECT_TRUE(hkdf_expand(Digest::Sha1, prk, {}, most));
  EXPECT_TRUE(hkdf_expand(Digest::Sha1, prk, {}, one));
  // The first byte does not depend on the length asked for.
  EXPECT_EQ(one[0], most[0]);
  EXPECT_FALSE(hkdf_expand(Digest::Sha1, prk, {}, none));
  EXPECT_FALSE(hkdf_expand(Digest::Sha1, prk, {}, over));
  Bytes wrong_prk(19);
  EXPECT_FALSE(hkdf_extract(Digest::Sha1, {}, prk, wrong_prk));
}

}  // namespace
}  // namespace vexa::crypto
