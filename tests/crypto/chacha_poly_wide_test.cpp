// Our own ChaCha20 keystream under ChaCha20-Poly1305 against the published
// vectors and against OpenSSL's, over every length a pass boundary can
// hide in, in every call shape the AEAD contexts offer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "aead_roads.hpp"
#include "chacha_vectors.hpp"
#include "crypto/aead.hpp"
#include "crypto/chacha_poly_wide.hpp"
#include "crypto/fips.hpp"
#include "crypto/poly1305_ifma.hpp"
#include "vector_file.hpp"

#include <openssl/evp.h>

namespace vexa::crypto {
namespace {

using aead_roads::Bytes;
using aead_roads::Nonce;
using aead_roads::Tag;

constexpr AeadAlgorithm kChaCha = AeadAlgorithm::ChaCha20Poly1305;

using aead_roads::VectorCase;

using aead_roads::chacha_vector_cases;

// The vectors through the library's road and the default context (every
// build), then straight through our code: whole calls in place and apart,
// steps of 5 bytes sealing and of 7 opening (which cut every block and
// every pass); a refused open leaves the output as it was.
TEST(OwnChaChaPoly, PublishedVectors) {
  const auto cases = chacha_vector_cases();
  ASSERT_GT(cases.size(), 300u);
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.tag.size(), kAeadTagLen);
    std::optional<AeadContext> roads[] = {library_aead_context(kChaCha, c.key), AeadContext::create(kChaCha, c.key)};
    for (auto& road : roads) {
      ASSERT_TRUE(road);
      aead_roads::vector_through(*road, c);
    }
  }
#if VEXA_WIDE_CHACHA
  if (!detail::wide_chacha_supported()) {
    GTEST_SKIP() << "this processor lacks AVX-512: only the library's ChaCha20-Poly1305 runs here";
  }
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    detail::WideChachaPoly* own = detail::WideChachaPoly::create(c.key);
    ASSERT_NE(own, nullptr);
    const Nonce nonce = c.nonce();
    const std::size_t n = c.ct.size();

    Bytes opened(n, 0xee);
    EXPECT_EQ(own->open(nonce, c.aad, c.ct.data(), opened.data(), n, c.tag.data()), c.valid);
    if (!c.valid) {
      EXPECT_EQ(opened, Bytes(n, 0xee));
      Bytes in_place = c.ct;
      EXPECT_FALSE(own->open(nonce, c.aad, in_place.data(), in_place.data(), n, c.tag.data()));
      EXPECT_EQ(in_place, c.ct);
    } else {
      EXPECT_EQ(opened, c.pt);
      aead_roads::own_seals_as_published(*own, c, true);
    }
    Bytes stepped_open = c.ct;
    own->start(nonce, c.aad);
    for (std::size_t at = 0; at < n; at += 7) {
      const std::size_t m = std::min<std::size_t>(7, n - at);
      ASSERT_TRUE(own->update(stepped_open.data() + at, stepped_open.data() + at, m, true));
    }
    EXPECT_EQ(own->check(c.tag.data()), c.valid);
    if (c.valid) {
      EXPECT_EQ(stepped_open, c.pt);
    }
    detail::WideChachaPoly::destroy(own);
  }
#endif
}

// Every length 0..1100 covers the one-block, two-set and sixteen-block
// passes and every tail of each, the key block sharing the first pass.
TEST(OwnChaChaPoly, AgreesWithTheLibraryAtEveryLength) {
  aead_roads::agrees_with_the_library_at_every_length(kChaCha, 8439);
}

TEST(OwnChaChaPoly, LongMessagesAtOddOffsetsAndInSteps) {
  aead_roads::long_messages_at_odd_offsets_and_in_steps(kChaCha, 7539);
}

TEST(OwnChaChaPoly, ForgeriesAreRefused) { aead_roads::forgeries_are_refused(kChaCha, 1305); }

// The sizes the chunked protocols and TLS records seal, with associated
// data around the most a message's one Poly1305 run takes (64 bytes): ours
// and the library's agree both ways, and a refused open, whatever it was
// that changed, is refused; on our road it leaves the output as it was (in
// place: the ciphertext). The library's may leave unauthenticated bytes,
// which the contract lets it.
TEST(OwnChaChaPoly, ProtocolSizesAgreeAndRefusedOpensWriteNothing) {
  std::mt19937 rng(2030);
  auto [ours, theirs] = aead_roads::roads_for(rng, kChaCha);
  ASSERT_TRUE(ours && theirs);
  bool writes_nothing = false;
#if VEXA_WIDE_CHACHA
  writes_nothing = detail::wide_chacha_supported() && !fips_mode();
#endif
  for (const std::size_t n : {255, 256, 257, 1216, 1217, 2030, 2048, 4097, 16383, 16384, 16401, 16657}) {
    for (const std::size_t aad_len : {0, 5, 13, 63, 64, 65}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, aad " + std::to_string(aad_len));
      const Nonce nonce = aead_roads::random_nonce(rng);
      const Bytes plain = aead_roads::random_bytes(rng, n), aad = aead_roads::random_bytes(rng, aad_len);
      Bytes sealed = plain;
      sealed.resize(n + kAeadTagLen);
      ASSERT_TRUE(ours->seal_in_place(nonce, sealed, aad));
      Bytes theirs_sealed = plain;
      theirs_sealed.resize(n + kAeadTagLen);
      ASSERT_TRUE(theirs->seal_in_place(nonce, theirs_sealed, aad));
      ASSERT_EQ(sealed, theirs_sealed);
      Bytes opened(n);
      ASSERT_TRUE(ours->open_to(nonce, sealed, opened, aad));
      ASSERT_EQ(opened, plain);

      for (const std::size_t at : {std::size_t{0}, n / 2, n - 1, n + kAeadTagLen - 1}) {
        Bytes forged = sealed;
        forged[at] ^= 0x20;
        Bytes out(n, 0xee);
        EXPECT_FALSE(ours->open_to(nonce, forged, out, aad)) << "flipped at " << at;
        Bytes in_place = forged;
        EXPECT_FALSE(ours->open_in_place(nonce, in_place, aad)) << "flipped at " << at;
        if (writes_nothing) {
          EXPECT_EQ(out, Bytes(n, 0xee)) << "flipped at " << at;
          EXPECT_EQ(in_place, forged) << "flipped at " << at;
        }
      }
      if (aad_len > 0) {
        Bytes other_aad = aad;
        other_aad.back() ^= 1;
        Bytes out(n, 0xee);
        EXPECT_FALSE(ours->open_to(nonce, sealed, out, other_aad));
        if (writes_nothing) {
          EXPECT_EQ(out, Bytes(n, 0xee));
        }
      }
    }
  }
}

#if VEXA_WIDE_CHACHA
Bytes own_poly1305(const Bytes& key, const Bytes& msg, std::mt19937* cuts) {
  detail::Poly1305Ifma poly;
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

// Poly1305 alone, short last blocks included (the AEAD pads its parts, a
// bare MAC does not): RFC 7539's cases, whose later ones sit on the
// carries and on h just below and above p, then the library's EVP_MAC at
// every length 0..1100 (one at a time, one run of eight lanes, two, and
// odd runs) whole and in random pieces, and keys and messages of all ones.
TEST(OwnChaChaPoly, Poly1305AgreesAtEveryLength) {
  if (!detail::wide_chacha_supported()) GTEST_SKIP() << "this processor lacks AVX-512 IFMA";
  for (const auto& r : testing::read_vector_file("cryptography_vectors/poly1305/rfc7539.txt")) {
    SCOPED_TRACE("rfc7539.txt #" + r.text("COUNT"));
    // This file writes some of its hex in capitals.
    const auto bytes = [&r](const char* name) {
      std::string text = r.text(name);
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      return testing::hex(text);
    };
    std::mt19937 cuts(1);
    EXPECT_EQ(own_poly1305(bytes("KEY"), bytes("MSG"), nullptr), bytes("TAG"));
    EXPECT_EQ(own_poly1305(bytes("KEY"), bytes("MSG"), &cuts), bytes("TAG"));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  ASSERT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::mt19937 rng(2026);
  for (std::size_t n = 0; n <= 1100; ++n) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    const bool ones = n % 97 == 0;
    const Bytes key = ones ? Bytes(32, 0xff) : aead_roads::random_bytes(rng, 32);
    const Bytes msg = ones ? Bytes(n, 0xff) : aead_roads::random_bytes(rng, n);
    Bytes theirs(16);
    std::size_t len = 0;
    ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
    ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
    ASSERT_EQ(EVP_MAC_final(ctx, theirs.data(), &len, theirs.size()), 1);
    ASSERT_EQ(own_poly1305(key, msg, nullptr), theirs);
    ASSERT_EQ(own_poly1305(key, msg, &rng), theirs);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}
#endif

}  // namespace
}  // namespace vexa::crypto
