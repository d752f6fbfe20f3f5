#include "crypto/mlkem.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypto/keccak.hpp"
#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct KeyPair {
  Bytes ek = Bytes(kMlKem768EncapsKeyLen);
  Bytes dk = Bytes(kMlKem768DecapsKeyLen);
};

KeyPair keygen(base::ConstByteSpan seed) {
  KeyPair keys;
  mlkem768_keygen(seed.first(32), seed.subspan(32, 32), keys.ek, keys.dk);
  return keys;
}

Bytes decaps(base::ConstByteSpan dk, base::ConstByteSpan ct, bool& ok) {
  Bytes k(kMlKemSharedSecretLen);
  ok = mlkem768_decaps(dk, ct, k);
  return k;
}

TEST(MlKem, WycheproofKeyGenFromSeed) {
  for (const auto& c : testing::read_wycheproof_file("wycheproof/mlkem_768_keygen_seed_test.json")) {
    SCOPED_TRACE("tcId " + c.id);
    const KeyPair keys = keygen(c.bytes("seed"));
    EXPECT_EQ(keys.ek, c.bytes("ek"));
    EXPECT_EQ(keys.dk, c.bytes("dk"));
  }
}

// Keys from the seed, then decapsulation of the given ciphertext: the
// real secret for honest ciphertexts, the rejection secret for flipped or
// random ones (the strcmp group among them), and a refusal for a
// ciphertext or seed of the wrong length.
TEST(MlKem, WycheproofDecapsFromSeed) {
  for (const auto& c : testing::read_wycheproof_file("wycheproof/mlkem_768_test.json")) {
    SCOPED_TRACE("tcId " + c.id);
    const bool valid = c.field("result") == "valid";
    const Bytes seed = c.bytes("seed");
    if (seed.size() != 2 * kMlKemSeedLen) {
      EXPECT_FALSE(valid);
      continue;
    }
    const KeyPair keys = keygen(seed);
    if (!c.field("ek").empty()) {
      EXPECT_EQ(keys.ek, c.bytes("ek"));
    }
    bool ok = false;
    const Bytes k = decaps(keys.dk, c.bytes("c"), ok);
    EXPECT_EQ(ok, valid);
    if (valid) {
      EXPECT_EQ(k, c.bytes("K"));
    }
  }
}

// Encapsulation with a fixed message, and the keys it must refuse: too
// short, too long, a coefficient at or above the modulus.
TEST(MlKem, WycheproofEncaps) {
  for (const auto& c : testing::read_wycheproof_file("wycheproof/mlkem_768_encaps_test.json")) {
    SCOPED_TRACE("tcId " + c.id);
    const bool valid = c.field("result") == "valid";
    Bytes ct(kMlKem768CiphertextLen), k(kMlKemSharedSecretLen);
    EXPECT_EQ(mlkem768_encaps(c.bytes("ek"), c.bytes("m"), ct, k), valid);
    EXPECT_EQ(mlkem768_encaps_key_valid(c.bytes("ek")), valid);
    if (valid) {
      EXPECT_EQ(ct, c.bytes("c"));
      EXPECT_EQ(k, c.bytes("K"));
    }
  }
}

// Expanded keys: lengths, the hash check of the embedded key, and the
// re-encryption compare over the whole ciphertext (a compare that stopped
// at c1 or skipped part of c2 would accept the malleable cases' forgeries).
TEST(MlKem, WycheproofExpandedKeyDecaps) {
  for (const auto& c : testing::read_wycheproof_file("wycheproof/mlkem_768_semi_expanded_decaps_test.json")) {
    SCOPED_TRACE("tcId " + c.id);
    const bool valid = c.field("result") == "valid";
    bool ok = false;
    const Bytes k = decaps(c.bytes("dk"), c.bytes("c"), ok);
    EXPECT_EQ(ok, valid);
    if (valid) {
      EXPECT_EQ(k, c.bytes("K"));
    }
  }
}

// A ciphertext whose re-encryption differs only after a zero byte: a
// strcmp-style compare would hand out the real secret.
TEST(MlKem, CctvStrcmp) {
  const auto records = testing::read_vector_file("mlkem/cctv/strcmp-ML-KEM-768.txt");
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    bool ok = false;
    EXPECT_EQ(decaps(r.bytes("dk"), r.bytes("c"), ok), r.bytes("K"));
    EXPECT_TRUE(ok);
  }
}

TEST(MlKem, CctvModulusKeysRefused) {
  std::istringstream lines(testing::crypto_data_file("mlkem/cctv/modulus-ML-KEM-768.txt"));
  std::size_t count = 0;
  Bytes ct(kMlKem768CiphertextLen), k(kMlKemSharedSecretLen);
  const Bytes m(32, 0x42);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++count;
    const Bytes ek = testing::hex(line);
    ASSERT_EQ(ek.size(), kMlKem768EncapsKeyLen);
    EXPECT_FALSE(mlkem768_encaps(ek, m, ct, k)) << "line " << count;
  }
  EXPECT_GT(count, 0u);
}

// Every coefficient position, at q - 1 (taken), q and 4095 (refused): a
// check that skipped the odd half of each 3-byte pair or the last
// coefficient would pass a key here.
TEST(MlKem, ModulusCheckAtEveryPosition) {
  const KeyPair keys = keygen(Bytes(64, 7));
  ASSERT_TRUE(mlkem768_encaps_key_valid(keys.ek));
  const auto set = [](Bytes& ek, std::size_t position, std::uint32_t value) {
    const std::size_t at = position / 2 * 3;
    if (position % 2 == 0) {
      ek[at] = static_cast<std::uint8_t>(value);
      ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0xF0) | (value >> 8));
    } else {
      ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0x0F) | ((value & 0x0F) << 4));
      ek[at + 2] = static_cast<std::uint8_t>(value >> 4);
    }
  };
  Bytes ct(kMlKem768CiphertextLen), k(kMlKemSharedSecretLen);
  for (std::size_t position = 0; position < 768; ++position) {
    for (const std::uint32_t value : {3328u, 3329u, 4095u}) {
      Bytes ek = keys.ek;
      set(ek, position, value);
      ASSERT_EQ(mlkem768_encaps_key_valid(ek), value < 3329) << "position " << position << " value " << value;
      ASSERT_EQ(mlkem768_encaps(ek, Bytes(32, 1), ct, k), value < 3329);
    }
  }
}

// An independent implementation's outputs from random seeds and messages:
// keys, encapsulation and both decapsulation outcomes.
TEST(MlKem, MatchesNobleFromSeeds) {
  const auto digest = [](base::ConstByteSpan bytes) {
    Bytes out(32);
    sha3_256(bytes, out);
    return out;
  };
  for (const auto& r : testing::read_vector_file("oracles/noble-mlkem768.txt")) {
    SCOPED_TRACE(r.text("Seed"));
    const KeyPair keys = keygen(r.bytes("Seed"));
    EXPECT_EQ(digest(keys.ek), r.bytes("EkDigest"));
    EXPECT_EQ(digest(keys.dk), r.bytes("DkDigest"));
    Bytes ct(kMlKem768CiphertextLen), k(kMlKemSharedSecretLen);
    ASSERT_TRUE(mlkem768_encaps(keys.ek, r.bytes("Msg"), ct, k));
    EXPECT_EQ(digest(ct), r.bytes("CtDigest"));
    EXPECT_EQ(k, r.bytes("K"));
    bool ok = false;
    EXPECT_EQ(decaps(keys.dk, r.bytes("OtherCt"), ok), r.bytes("OtherK"));
    EXPECT_TRUE(ok);
  }
}

// Many keys from a deterministic SHAKE-128 stream, every output absorbed
// into a second one; the digest pins all four operations at once.
TEST(MlKem, AccumulatedRuns) {
  Keccak rng = Keccak::shake128();
  Keccak sink = Keccak::shake128();
  Bytes d(32), z(32), m(32), random_ct(kMlKem768CiphertextLen);
  KeyPair keys;
  Bytes ct(kMlKem768CiphertextLen), k(32), k_again(32), k_reject(32);
  for (int i = 0; i < VEXA_MLKEM_ACCUMULATED_RUNS; ++i) {
    rng.squeeze(d);
    if (i == 0) {
      ASSERT_EQ(Bytes(d.begin(), d.begin() + 16), testing::hex("7f9c2ba4e88f827d616045507605853e"));
    }
    rng.squeeze(z);
    rng.squeeze(m);
    rng.squeeze(random_ct);
    mlkem768_keygen(d, z, keys.ek, keys.dk);
    ASSERT_TRUE(mlkem768_encaps(keys.ek, m, ct, k));
    ASSERT_TRUE(mlkem768_decaps(keys.dk, ct, k_again));
    ASSERT_EQ(k_again, k) << "run " << i;
    ASSERT_TRUE(mlkem768_decaps(keys.dk, random_ct, k_reject));
    for (const Bytes* b : {&keys.ek, &keys.dk, &ct, &k, &k_reject}) sink.absorb(*b);
  }
  Bytes digest(32);
  sink.squeeze(digest);
  EXPECT_EQ(digest, testing::hex(VEXA_MLKEM_ACCUMULATED_RUNS == 10000
                                     ? "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1"
                                     : "8d65b902f28edc683cebee2872962fd165a4d197c9e24ec74caa4470270df0b7"));
}

}  // namespace
}  // namespace vexa::crypto
