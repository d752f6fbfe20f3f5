// The AVX2 ChaCha20-Poly1305 with Poly1305 woven into its keystream passes,
// straight through its own calls: the published vectors whole and in steps,
// lengths around its passes with the hash woven and not, and its Poly1305
// alone on the carry edges. The AEAD context tests run it too wherever it
// is the default road (AVX2 without AVX-512).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "aead_roads.hpp"
#include "chacha_vectors.hpp"
#include "crypto/aead.hpp"
#include "crypto/chacha_poly_avx2.hpp"
#include "vector_file.hpp"

#include <openssl/evp.h>

namespace vexa::crypto::woven_test {
namespace {

#if VEXA_AVX2_CHACHA

using aead_roads::Bytes;
using aead_roads::Nonce;
using aead_roads::Tag;
using detail::Avx2ChachaPoly;

constexpr AeadAlgorithm kWovenChaCha = AeadAlgorithm::ChaCha20Poly1305;

struct OwnRoad {
  Avx2ChachaPoly* road;
  explicit OwnRoad(base::ConstByteSpan key) : road(Avx2ChachaPoly::create(key)) {}
  ~OwnRoad() { Avx2ChachaPoly::destroy(road); }
  OwnRoad(const OwnRoad&) = delete;
  OwnRoad& operator=(const OwnRoad&) = delete;
};

class WovenChaChaPoly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!detail::avx2_chacha_supported()) GTEST_SKIP() << "this processor lacks AVX2";
  }
};

// Whole calls in place and apart, seals in 5-byte steps and opens in
// 7-byte ones (which cut every block and every pass); a refused split open
// leaves both outputs as they were.
TEST_F(WovenChaChaPoly, PublishedVectors) {
  const auto cases = aead_roads::chacha_vector_cases();
  ASSERT_GT(cases.size(), 300u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRoad own(c.key);
    ASSERT_NE(own.road, nullptr);
    const Nonce nonce = c.nonce();
    const std::size_t n = c.ct.size();
    Bytes opened(n);
    EXPECT_EQ(own.road->open(nonce, c.aad, c.ct.data(), opened.data(), n, c.tag.data()), c.valid);
    if (c.valid) {
      EXPECT_EQ(opened, c.pt);
      aead_roads::own_seals_as_published(*own.road, c, true);
      aead_roads::own_seals_as_published(*own.road, c, false);
    }
    Bytes front(n / 2, 0xee), rest(n - n / 2, 0xee);
    EXPECT_EQ(own.road->open_split(nonce, c.aad, c.ct.data(), n, front.data(), front.size(), rest.data(),
                                   c.tag.data()),
              c.valid);
    if (c.valid) {
      front.insert(front.end(), rest.begin(), rest.end());
      EXPECT_EQ(front, c.pt);
    } else {
      EXPECT_EQ(front, Bytes(n / 2, 0xee));
      EXPECT_EQ(rest, Bytes(n - n / 2, 0xee));
    }
    Bytes stepped = c.ct;
    own.road->start(nonce, c.aad);
    for (std::size_t at = 0; at < n; at += 7) {
      const std::size_t m = std::min<std::size_t>(7, n - at);
      ASSERT_TRUE(own.road->update(stepped.data() + at, stepped.data() + at, m, true));
    }
    EXPECT_EQ(own.road->check(c.tag.data()), c.valid);
    if (c.valid) {
      EXPECT_EQ(stepped, c.pt);
    }
  }
}

// Lengths on each side of one, two and three full passes (512 bytes each)
// and of the short tails, with and without associated data, sealed and
// opened in place and apart, whole and in steps that leave a Poly1305
// block cut (so the next pass cannot weave) or do not: the library's bytes
// and tags every time.
TEST_F(WovenChaChaPoly, PassEdgesWovenAndNotAgreeWithTheLibrary) {
  std::mt19937 rng(512);
  const Bytes key = aead_roads::random_bytes(rng, 32);
  OwnRoad own(key);
  auto theirs = library_aead_context(kWovenChaCha, key);
  ASSERT_TRUE(own.road && theirs);
  // Past each whole pass, a rest in the row form (up to 256 bytes) or in
  // one more pass that also hashes it, its padding and the lengths when
  // they fit in the pass's slots (a rest of 496 bytes or fewer). A whole
  // seal may take the key block beside its first seven data blocks (up to
  // 448 bytes in one keystream call; past 1024 bytes, then a pass that
  // hashes those 448, whole passes and a rest of up to 256 or more); an
  // open up to 192 bytes in one row-form call with it.
  for (const std::size_t n :
       {1,    63,   64,   65,   192,  193,  255,  256,  257,  319,  320,  326,  383,  384,  385,   448,  449,
        496,  497,  511,  512,  513,  768,  769,  960,  961,  1008, 1009, 1023, 1024, 1025,  1088,  1089,
        1216, 1217, 1350, 1400, 1420, 1471, 1472, 1473, 1536, 1600, 2030, 2031, 2047, 16368, 16384, 16385}) {
    for (const auto& [step, aad_len] : {std::pair<std::size_t, std::size_t>{0, 0}, {0, 13}, {5, 13}, {512, 0},
                                        {600, 13}}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, steps of " + std::to_string(step) + ", " + std::to_string(aad_len) +
                   " of associated data");
      const Nonce nonce = aead_roads::random_nonce(rng);
      const Bytes plain = aead_roads::random_bytes(rng, n), aad = aead_roads::random_bytes(rng, aad_len);
      Bytes expected = plain;
      Tag expected_tag{};
      ASSERT_TRUE(theirs->seal(nonce, expected, expected_tag, aad));

      Bytes sealed(n);
      Tag tag{};
      if (step == 0) {
        ASSERT_TRUE(own.road->seal(nonce, aad, plain.data(), sealed.data(), n, tag.data()));
      } else {
        own.road->start(nonce, aad);
        for (std::size_t at = 0; at < n; at += step) {
          const std::size_t m = std::min(step, n - at);
          ASSERT_TRUE(own.road->update(plain.data() + at, sealed.data() + at, m, false));
        }
        own.road->finish(tag.data());
      }
      ASSERT_EQ(sealed, expected);
      ASSERT_EQ(tag, expected_tag);
      if (step == 0) {
        Bytes in_place = plain;
        Tag in_place_tag{};
        ASSERT_TRUE(own.road->seal(nonce, aad, in_place.data(), in_place.data(), n, in_place_tag.data()));
        ASSERT_EQ(in_place, expected);
        ASSERT_EQ(in_place_tag, expected_tag);
      }

      Bytes opened = expected;
      if (step == 0) {
        ASSERT_TRUE(own.road->open(nonce, aad, opened.data(), opened.data(), n, tag.data()));
      } else {
        own.road->start(nonce, aad);
        for (std::size_t at = 0; at < n; at += step) {
          const std::size_t m = std::min(step, n - at);
          ASSERT_TRUE(own.road->update(opened.data() + at, opened.data() + at, m, true));
        }
        ASSERT_TRUE(own.road->check(tag.data()));
      }
      ASSERT_EQ(opened, plain);
      if (step == 0) {
        Bytes apart(n);
        ASSERT_TRUE(own.road->open(nonce, aad, expected.data(), apart.data(), n, tag.data()));
        ASSERT_EQ(apart, plain);
      }
      // A flipped bit in the last pass's ciphertext is refused.
      Bytes forged = expected;
      forged[n - 1] ^= 0x40;
      Bytes out(n);
      EXPECT_FALSE(own.road->open(nonce, aad, forged.data(), out.data(), n, tag.data()));
    }
  }
}

Bytes words_poly1305(const Bytes& key, const Bytes& msg, std::mt19937* cuts) {
  detail::Poly1305Words poly;
  poly.start(key.data());
  for (std::size_t at = 0; at < msg.size();) {
    const std::size_t m = cuts == nullptr ? msg.size() : std::min<std::size_t>(msg.size() - at, (*cuts)() % 300);
    poly.update(msg.data() + at, m);
    at += m;
  }
  Bytes tag(16);
  poly.finish(tag.data());
  return tag;
}

// Poly1305 alone, padded with zeros to whole blocks as the AEAD hashes its
// parts: RFC 7539's cases whose lengths are whole blocks (the later ones
// sit on the carries and on h just below and above p), then the library's
// EVP_MAC over whole blocks, whole and in random pieces, and keys and
// messages of all ones (the largest limbs every multiply meets).
TEST_F(WovenChaChaPoly, Poly1305AgreesOnWholeBlocks) {
  int whole = 0;
  for (const auto& r : testing::read_vector_file("cryptography_vectors/poly1305/rfc7539.txt")) {
    const auto bytes = [&r](const char* name) {
      std::string text = r.text(name);
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      return testing::hex(text);
    };
    const Bytes msg = bytes("MSG");
    if (msg.size() % 16 != 0) continue;
    ++whole;
    SCOPED_TRACE("rfc7539.txt #" + r.text("COUNT"));
    std::mt19937 cuts(1);
    EXPECT_EQ(words_poly1305(bytes("KEY"), msg, nullptr), bytes("TAG"));
    EXPECT_EQ(words_poly1305(bytes("KEY"), msg, &cuts), bytes("TAG"));
  }
  EXPECT_GT(whole, 3);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  ASSERT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::mt19937 rng(2026);
  for (std::size_t n = 0; n <= 1100; n += 16) {
    for (const bool ones : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + " bytes" + (ones ? ", all ones" : ""));
      const Bytes key = ones ? Bytes(32, 0xff) : aead_roads::random_bytes(rng, 32);
      const Bytes msg = ones ? Bytes(n, 0xff) : aead_roads::random_bytes(rng, n);
      Bytes theirs(16);
      std::size_t len = 0;
      ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
      ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
      ASSERT_EQ(EVP_MAC_final(ctx, theirs.data(), &len, theirs.size()), 1);
      ASSERT_EQ(words_poly1305(key, msg, nullptr), theirs);
      ASSERT_EQ(words_poly1305(key, msg, &rng), theirs);
    }
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

#endif

}  // namespace
}  // namespace vexa::crypto::woven_test
