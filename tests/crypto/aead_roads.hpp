// Checks that hold an AEAD context of our own against the library's on
// the same key: every length a pass or batch boundary can hide in, long
// messages at odd offsets and in steps, forgeries. Each call shape the
// contexts offer is run. On a processor without the instructions both
// sides are the library's, which still pins the call shapes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/aead.hpp"

namespace vexa::crypto::aead_roads {

using Bytes = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, kAeadNonceLen>;
using Tag = std::array<std::uint8_t, kAeadTagLen>;

inline Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// One random key under both roads: the default context (ours where the
// processor has the instructions) and the library's.
struct Roads {
  std::optional<AeadContext> ours, theirs;
};

inline Roads roads_for(std::mt19937& rng, AeadAlgorithm algorithm) {
  const Bytes key = random_bytes(rng, aead_key_len(algorithm));
  return {AeadContext::create(algorithm, key), library_aead_context(algorithm, key)};
}

inline Nonce random_nonce(std::mt19937& rng) {
  Nonce nonce;
  for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
  return nonce;
}

// A published case: key, nonce, associated data, plaintext, ciphertext,
// tag, and whether it opens.
struct VectorCase {
  Bytes key, iv, aad, pt, ct, tag;
  bool valid;
  std::string name;
  Nonce nonce() const {
    Nonce n{};
    std::copy(iv.begin(), iv.end(), n.begin());
    return n;
  }
};

// The case through a context: it opens exactly when valid, to the
// plaintext, and sealing that gives the ciphertext and tag back.
inline void vector_through(AeadContext& ctx, const VectorCase& c) {
  Bytes opened = c.ct;
  EXPECT_EQ(ctx.open(c.nonce(), opened, AeadConstTag(c.tag.data(), kAeadTagLen), c.aad), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(opened, c.pt);
  Tag tag{};
  ASSERT_TRUE(ctx.seal(c.nonce(), opened, tag, c.aad));
  EXPECT_EQ(opened, c.ct);
  EXPECT_EQ(Bytes(tag.begin(), tag.end()), c.tag);
}

// A valid case sealed by one of our own road's classes (`in_place`, or
// from the plaintext into another buffer), whole and in 5-byte steps: the
// published ciphertext and tag each time.
template <class Own>
void own_seals_as_published(Own& own, const VectorCase& c, bool in_place) {
  const Nonce nonce = c.nonce();
  const std::size_t n = c.pt.size();
  Bytes sealed = in_place ? c.pt : Bytes(n);
  Tag tag{};
  ASSERT_TRUE(own.seal(nonce, c.aad, in_place ? sealed.data() : c.pt.data(), sealed.data(), n, tag.data()));
  EXPECT_EQ(sealed, c.ct);
  EXPECT_EQ(Bytes(tag.begin(), tag.end()), c.tag);

  Bytes stepped = c.pt;
  own.start(nonce, c.aad);
  for (std::size_t at = 0; at < n; at += 5) {
    const std::size_t m = std::min<std::size_t>(5, n - at);
    ASSERT_TRUE(own.update(stepped.data() + at, stepped.data() + at, m, false));
  }
  Tag stepped_tag{};
  own.finish(stepped_tag.data());
  EXPECT_EQ(stepped, c.ct);
  EXPECT_EQ(stepped_tag, tag);
}

// Every length 0..1100 (so every count of whole blocks and every tail
// around the batches and passes) with associated data of 0..64 bytes and a
// few past a batch of its own: our seal opens with the library and the
// library's seal opens with ours, bytes and tags equal, in place and apart
// by turns. On a processor without the instructions both sides are the
// library's, which still pins the call shapes.
inline void agrees_with_the_library_at_every_length(AeadAlgorithm algorithm, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto [ours, theirs] = roads_for(rng, algorithm);
  ASSERT_TRUE(ours && theirs);
  for (std::size_t n = 0; n <= 1100; ++n) {
    const std::size_t aad_len = n < 1000 ? n % 65 : std::array<std::size_t, 5>{255, 256, 257, 300, 1000}[n % 5];
    SCOPED_TRACE(std::to_string(n) + " bytes, aad " + std::to_string(aad_len));
    const Nonce nonce = random_nonce(rng);
    const Bytes plain = random_bytes(rng, n), aad = random_bytes(rng, aad_len);
    const bool in_place = n % 2 == 0;

    Bytes our_ct = plain;
    Tag our_tag{};
    if (in_place) {
      ASSERT_TRUE(ours->seal(nonce, our_ct, our_tag, aad));
    } else {
      ASSERT_TRUE(ours->seal_to(nonce, plain, our_ct, our_tag, aad));
    }
    Bytes their_sealed = plain;
    their_sealed.resize(n + kAeadTagLen);
    ASSERT_TRUE(theirs->seal_in_place(nonce, their_sealed, aad));
    ASSERT_EQ(Bytes(their_sealed.begin(), their_sealed.begin() + static_cast<std::ptrdiff_t>(n)), our_ct);
    ASSERT_TRUE(std::equal(our_tag.begin(), our_tag.end(), their_sealed.end() - kAeadTagLen));

    // Ours opens theirs, whole and split where a reader's room ends.
    Bytes back(n);
    if (in_place) {
      Bytes copy = their_sealed;
      ASSERT_TRUE(ours->open_in_place(nonce, copy, aad));
      back.assign(copy.begin(), copy.end() - kAeadTagLen);
    } else {
      ASSERT_TRUE(ours->open_to(nonce, their_sealed, back, aad));
    }
    ASSERT_EQ(back, plain);
    const std::size_t cut = n == 0 ? 0 : rng() % (n + 1);
    Bytes front(cut), rest(n - cut);
    ASSERT_TRUE(ours->open_split(nonce, their_sealed, front, rest, aad));
    front.insert(front.end(), rest.begin(), rest.end());
    ASSERT_EQ(front, plain);
    // Theirs opens ours.
    Bytes our_sealed = our_ct;
    our_sealed.insert(our_sealed.end(), our_tag.begin(), our_tag.end());
    ASSERT_TRUE(theirs->open_in_place(nonce, our_sealed, aad));
  }
}

// Messages of 1-2 MiB at odd offsets, sealed in steps of random length
// (cut blocks, single bytes, empty steps, whole batches) as well as in one
// call: both roads agree both ways.
inline void long_messages_at_odd_offsets_and_in_steps(AeadAlgorithm algorithm, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto [ours, theirs] = roads_for(rng, algorithm);
  ASSERT_TRUE(ours && theirs);
  for (int round = 0; round < 3; ++round) {
    const std::size_t n = (1u << 20) + rng() % (1u << 20);
    const std::size_t offset = 1 + round * 2, aad_len = rng() % 65;
    SCOPED_TRACE(std::to_string(n) + " bytes at offset " + std::to_string(offset));
    const Nonce nonce = random_nonce(rng);
    const Bytes aad = random_bytes(rng, aad_len);
    Bytes storage = random_bytes(rng, n + offset + kAeadTagLen);
    const base::ByteSpan plain = base::ByteSpan(storage).subspan(offset, n);
    const Bytes original(plain.begin(), plain.end());

    Bytes theirs_sealed(n + kAeadTagLen);
    Tag their_tag{};
    ASSERT_TRUE(theirs->seal_to(nonce, original, base::ByteSpan(theirs_sealed).first(n), their_tag, aad));
    std::copy(their_tag.begin(), their_tag.end(), theirs_sealed.begin() + static_cast<std::ptrdiff_t>(n));

    Bytes stepped(n + 3);
    const base::ByteSpan out = base::ByteSpan(stepped).subspan(3, n);
    ASSERT_TRUE(ours->seal_start(nonce, aad));
    for (std::size_t at = 0; at < n;) {
      const std::size_t m =
          std::min<std::size_t>(n - at, std::array<std::size_t, 6>{0, 1, 7, 16, 300, 4099}[rng() % 6]);
      ASSERT_TRUE(ours->seal_update(base::ConstByteSpan(original).subspan(at, m), out.subspan(at, m)));
      at += m;
    }
    Tag stepped_tag{};
    ASSERT_TRUE(ours->seal_finish(stepped_tag));
    ASSERT_TRUE(std::equal(out.begin(), out.end(), theirs_sealed.begin()));
    ASSERT_EQ(stepped_tag, their_tag);

    // In place at the odd offset, then opened by the library.
    Tag tag{};
    ASSERT_TRUE(ours->seal(nonce, plain, tag, aad));
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), theirs_sealed.begin()));
    ASSERT_EQ(tag, their_tag);
    ASSERT_TRUE(theirs->open(nonce, plain, tag, aad));
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), original.begin()));
    // And the library's sealing opened by ours, in place at the offset.
    std::copy(theirs_sealed.begin(), theirs_sealed.begin() + static_cast<std::ptrdiff_t>(n), plain.begin());
    ASSERT_TRUE(ours->open(nonce, plain, tag, aad));
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), original.begin()));
  }
}

// A flipped bit anywhere (a first block, the last of a batch, a cut tail,
// the tag, the associated data), another nonce, or associated data cut
// short: every call shape of both roads refuses it, and the context opens
// the next good message.
inline void forgeries_are_refused(AeadAlgorithm algorithm, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto roads = roads_for(rng, algorithm);
  ASSERT_TRUE(roads.ours && roads.theirs);
  const std::size_t n = 300;  // several whole blocks and a cut one
  const Nonce nonce = random_nonce(rng);
  const Bytes plain = random_bytes(rng, n), aad = random_bytes(rng, 20);
  Bytes sealed = plain;
  sealed.resize(n + kAeadTagLen);
  ASSERT_TRUE(roads.ours->seal_in_place(nonce, sealed, aad));

  struct Forgery {
    std::string what;
    Bytes sealed, aad;
    Nonce nonce;
  };
  std::vector<Forgery> forgeries;
  for (const std::size_t at : {std::size_t{0}, std::size_t{255}, std::size_t{256}, n - 1, n, n + kAeadTagLen - 1}) {
    Forgery f{"bit flipped at " + std::to_string(at), sealed, aad, nonce};
    f.sealed[at] ^= 0x01;
    forgeries.push_back(f);
  }
  Forgery aad_flip{"associated data flipped", sealed, aad, nonce};
  aad_flip.aad[19] ^= 0x80;
  forgeries.push_back(aad_flip);
  forgeries.push_back({"associated data cut", sealed, Bytes(aad.begin(), aad.end() - 1), nonce});
  Nonce other = nonce;
  other[11] ^= 1;
  forgeries.push_back({"another nonce", sealed, aad, other});

  for (AeadContext* ctx : {&*roads.ours, &*roads.theirs}) {
    SCOPED_TRACE(ctx == &*roads.ours ? "ours" : "library");
    for (const Forgery& f : forgeries) {
      SCOPED_TRACE(f.what);
      Bytes copy = f.sealed;
      EXPECT_FALSE(ctx->open_in_place(f.nonce, copy, f.aad));
      Bytes out(n);
      EXPECT_FALSE(ctx->open_to(f.nonce, f.sealed, out, f.aad));
      Bytes front(n / 3), rest(n - n / 3);
      EXPECT_FALSE(ctx->open_split(f.nonce, f.sealed, front, rest, f.aad));
      Bytes good = sealed;
      ASSERT_TRUE(ctx->open_in_place(nonce, good, aad));
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), good.begin()));
    }
  }
}

}  // namespace vexa::crypto::aead_roads
