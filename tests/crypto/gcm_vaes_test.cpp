// Our own AES-GCM against the published vectors and against OpenSSL's,
// byte by byte over every length a batch boundary can hide in, in every
// call shape the AEAD contexts offer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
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
    GTEST_SKIP() << "this processor lacks VAES/VPCLMULQDQ/AVX-512: only the library's AES-GCM runs here";
  }
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    detail::VaesGcm* own = detail::VaesGcm::create(c.key);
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
