// Our own AES-GCM against the published vectors and against OpenSSL's,
// byte by byte over every length a batch boundary can hide in, in every
// call shape the AEAD contexts offer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "aead_roads.hpp"
#include "crypto/aead.hpp"
#include "crypto/gcm_vaes.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using aead_roads::Bytes;
using aead_roads::Nonce;
using aead_roads::Tag;

struct Gcm {
  AeadAlgorithm algorithm;
  const char* name;
};
constexpr std::array<Gcm, 2> kGcms{
    {{AeadAlgorithm::Aes128Gcm, "aes-128-gcm"}, {AeadAlgorithm::Aes256Gcm, "aes-256-gcm"}}};

using aead_roads::VectorCase;

#if VEXA_VAES_GCM
// Every width this processor runs, narrowest first: the contexts take the
// widest, and a processor with AVX-512 still checks the 256-bit road here.
std::vector<detail::GcmWidth> widths() {
  std::vector<detail::GcmWidth> all;
  if (const auto widest = detail::widest_gcm()) {
    all.push_back(detail::GcmWidth::Ymm);
    if (*widest == detail::GcmWidth::Zmm) all.push_back(detail::GcmWidth::Zmm);
  }
  return all;
}
#endif

std::vector<VectorCase> vector_cases() {
  std::vector<VectorCase> cases;
  for (const char* file :
       {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV256.rsp", "gcmDecrypt128.rsp", "gcmDecrypt256.rsp"}) {
    const std::string path = std::string("cryptography_vectors/ciphers/AES/GCM/") + file;
    for (const auto& r : testing::read_vector_file(path)) {
      cases.push_back(
          {r.bytes("Key"), r.bytes("IV"), r.bytes("AAD"), r.bytes("PT"), r.bytes("CT"), r.bytes("Tag"), !r.fail,
           std::string(file) + " PTlen " + r.text("PTlen") + " AADlen " + r.text("AADlen") + " #" + r.text("Count")});
      EXPECT_EQ(cases.back().iv.size(), kAeadNonceLen) << cases.back().name;
      EXPECT_EQ(cases.back().tag.size(), kAeadTagLen) << cases.back().name;
    }
  }
  return cases;
}

// NIST's encryption and decryption responses through the library's road
// (every build), then straight through our code: whole calls in place and
// apart, and steps of 5 bytes (which cut every block); forged records
// refused.
TEST(OwnAesGcm, PublishedVectors) {
  const auto cases = vector_cases();
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto library =
        library_aead_context(c.key.size() == 16 ? AeadAlgorithm::Aes128Gcm : AeadAlgorithm::Aes256Gcm, c.key);
    ASSERT_TRUE(library);
    aead_roads::vector_through(*library, c);
  }
#if VEXA_VAES_GCM
  if (!detail::vaes_gcm_supported()) {
    GTEST_SKIP() << "this processor lacks VAES/VPCLMULQDQ: only the library's AES-GCM runs here";
  }
  for (const detail::GcmWidth width : widths()) {
    SCOPED_TRACE(width == detail::GcmWidth::Zmm ? "512-bit" : "256-bit");
    for (const VectorCase& c : cases) {
      SCOPED_TRACE(c.name);
      detail::VaesGcm* own = detail::VaesGcm::create(c.key, width);
      ASSERT_NE(own, nullptr);
      const Nonce nonce = c.nonce();
      const std::size_t n = c.ct.size();

      Bytes opened = c.ct;
      EXPECT_EQ(own->open(nonce, c.aad, opened.data(), opened.data(), n, c.tag.data()), c.valid);
      if (c.valid) {
        EXPECT_EQ(opened, c.pt);
        aead_roads::own_seals_as_published(*own, c, false);
      }
      detail::VaesGcm::destroy(own);
    }
  }
#endif
}

// Both AES-GCM keys against the library: every length around the
// 16-block batches, long messages in steps, forgeries.
TEST(OwnAesGcm, AgreesWithTheLibraryAtEveryLength) {
  for (const Gcm& g : kGcms) {
    SCOPED_TRACE(g.name);
    aead_roads::agrees_with_the_library_at_every_length(g.algorithm, 20261221);
  }
}

#if VEXA_VAES_GCM
// Each width on its own against the library, both key lengths: every
// length 0..600 and the chunk sizes a stream carries (so every tail of a
// 16-block batch, through the zeroed copy of the 256-bit road too), sealed
// in place or apart and opened whole, split and in 7-byte steps; one
// flipped tag bit refused. Nothing past a message's end is written.
TEST(OwnAesGcm, EachWidthAgreesWithTheLibrary) {
  if (!detail::vaes_gcm_supported()) GTEST_SKIP() << "this processor lacks VAES/VPCLMULQDQ";
  std::mt19937 rng(65);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  for (const std::size_t n : {1024u, 2030u, 16383u, 16384u, 32734u, 65543u}) lengths.push_back(n);
  for (const detail::GcmWidth width : widths()) {
    SCOPED_TRACE(width == detail::GcmWidth::Zmm ? "512-bit" : "256-bit");
    for (const Gcm& g : kGcms) {
      SCOPED_TRACE(g.name);
      const Bytes key = aead_roads::random_bytes(rng, aead_key_len(g.algorithm));
      auto library = library_aead_context(g.algorithm, key);
      detail::VaesGcm* own = detail::VaesGcm::create(key, width);
      ASSERT_TRUE(library && own != nullptr);
      for (const std::size_t n : lengths) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const Nonce nonce = aead_roads::random_nonce(rng);
        const Bytes plain = aead_roads::random_bytes(rng, n), aad = aead_roads::random_bytes(rng, n % 41);
        Bytes theirs = plain;
        theirs.resize(n + kAeadTagLen);
        ASSERT_TRUE(library->seal_in_place(nonce, theirs, aad));
        const Bytes their_ct(theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(n));
        const std::uint8_t* their_tag = theirs.data() + n;

        // Sealed apart into a buffer with a guard byte behind the text.
        const bool in_place = n % 2 == 1;
        Bytes out = in_place ? plain : Bytes(n);
        out.push_back(0xA5);
        Tag tag{};
        ASSERT_TRUE(own->seal(nonce, aad, in_place ? out.data() : plain.data(), out.data(), n, tag.data()));
        ASSERT_EQ(out.back(), 0xA5);
        out.pop_back();
        ASSERT_EQ(out, their_ct);
        ASSERT_TRUE(std::equal(tag.begin(), tag.end(), their_tag));

        Bytes back = their_ct;
        back.push_back(0x5A);
        ASSERT_TRUE(own->open(nonce, aad, back.data(), back.data(), n, their_tag));
        ASSERT_EQ(back.back(), 0x5A);
        back.pop_back();
        ASSERT_EQ(back, plain);
        const std::size_t cut = rng() % (n + 1);
        Bytes front(cut), rest(n - cut);
        ASSERT_TRUE(own->open_split(nonce, aad, their_ct.data(), n, front.data(), cut, rest.data(), their_tag));
        front.insert(front.end(), rest.begin(), rest.end());
        ASSERT_EQ(front, plain);
        Bytes stepped = their_ct;
        own->start(nonce, aad);
        for (std::size_t at = 0; at < n; at += 7)
          ASSERT_TRUE(own->update(stepped.data() + at, stepped.data() + at, std::min<std::size_t>(7, n - at), true));
        ASSERT_TRUE(own->check(their_tag));
        ASSERT_EQ(stepped, plain);

        Tag forged{};
        std::copy(their_tag, their_tag + kAeadTagLen, forged.begin());
        forged[n % kAeadTagLen] ^= 0x10;
        Bytes refused = their_ct;
        EXPECT_FALSE(own->open(nonce, aad, refused.data(), refused.data(), n, forged.data()));
      }
      detail::VaesGcm::destroy(own);
    }
  }
}
#endif

TEST(OwnAesGcm, LongMessagesAtOddOffsetsAndInSteps) {
  for (const Gcm& g : kGcms) {
    SCOPED_TRACE(g.name);
    aead_roads::long_messages_at_odd_offsets_and_in_steps(g.algorithm, 4242);
  }
}

TEST(OwnAesGcm, ForgeriesAreRefused) {
  for (const Gcm& g : kGcms) {
    SCOPED_TRACE(g.name);
    aead_roads::forgeries_are_refused(g.algorithm, 77);
  }
}

}  // namespace
}  // namespace vexa::crypto
