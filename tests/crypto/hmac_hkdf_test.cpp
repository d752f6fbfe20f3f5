#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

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

// The library's own HKDF (expand only) as the reference, for every digest:
// lengths on either side of each block edge up to the limit, and keys
// shorter than, as long as and longer than the digest's block (a longer
// key is hashed first, once for the whole chain).
Bytes library_expand(const char* digest, const Bytes& prk, const Bytes& info, std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(prk.data()), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(len);
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok ? out : Bytes{};
}

TEST(Hkdf, ExpandMatchesTheLibraryAcrossBlocksAndKeyLengths) {
  struct Case {
    Digest digest;
    const char* name;
    std::size_t block;
  };
  for (const Case c : {Case{Digest::Md5, "MD5", 64}, Case{Digest::Sha1, "SHA1", 64}, Case{Digest::Sha256, "SHA256", 64},
                       Case{Digest::Sha384, "SHA384", 128}, Case{Digest::Sha512, "SHA512", 128}}) {
    const std::size_t n = digest_len(c.digest);
    for (const std::size_t key_len : {n, c.block, c.block + 1, std::size_t{200}}) {
      Bytes prk(key_len), info(13);
      for (std::size_t i = 0; i < prk.size(); ++i) prk[i] = static_cast<std::uint8_t>(i * 7 + key_len);
      for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<std::uint8_t>(0xA0 + i);
      for (const std::size_t len : {std::size_t{1}, n - 1, n, n + 1, 2 * n, 3 * n + 5, 255 * n}) {
        SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key_len) + " length " + std::to_string(len));
        const Bytes want = library_expand(c.name, prk, info, len);
        ASSERT_EQ(want.size(), len);
        Bytes out(len);
        ASSERT_TRUE(hkdf_expand(c.digest, prk, info, out));
        EXPECT_EQ(out, want);
      }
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
