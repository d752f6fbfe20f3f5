#include "crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Blake3Case {
  std::size_t input_len;
  Bytes hash, keyed_hash, derive_key;
};

// The official file: input lengths 0 to 102400 around every block, chunk
// and tree boundary, each with 131 bytes of extended output per mode.
std::vector<Blake3Case> blake3_cases() {
  const std::string json = testing::crypto_data_file("blake3/test_vectors.json");
  EXPECT_FALSE(json.empty());
  const std::regex one_case(
      R"re("input_len":\s*(\d+),\s*"hash":\s*"([0-9a-f]+)",\s*"keyed_hash":\s*"([0-9a-f]+)",\s*"derive_key":\s*"([0-9a-f]+)")re");
  std::vector<Blake3Case> cases;
  for (std::sregex_iterator it(json.begin(), json.end(), one_case), end; it != end; ++it) {
    cases.push_back({std::stoul((*it)[1]), testing::hex((*it)[2].str()), testing::hex((*it)[3].str()),
                     testing::hex((*it)[4].str())});
  }
  EXPECT_FALSE(cases.empty());
  return cases;
}

Bytes blake3_input(std::size_t len) {
  Bytes input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

const std::string kVectorKey = "whats the Elvish word for friend";
const std::string kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// Each mode at the full extended length and at the default 32 bytes (a
// prefix of it), one-shot (a single chunk takes a path of its own), under a
// context hashed once, and fed in uneven pieces, which crosses block and
// chunk boundaries at other offsets than the one-shot call does.
TEST(Blake3, OfficialVectors) {
  const auto key = base::text_bytes(kVectorKey);
  ASSERT_EQ(key.size(), kBlake3KeyLen);
  const Blake3Key key32(key.data(), kBlake3KeyLen);
  const Blake3KeyDerivation kdf(base::text_bytes(kVectorContext));
  for (const Blake3Case& c : blake3_cases()) {
    SCOPED_TRACE("input_len " + std::to_string(c.input_len));
    const Bytes input = blake3_input(c.input_len);
    Bytes out(c.hash.size());
    blake3_hash(input, out);
    EXPECT_EQ(out, c.hash);
    Bytes short_out(kBlake3OutLen);
    blake3_hash(input, short_out);
    EXPECT_EQ(short_out, Bytes(c.hash.begin(), c.hash.begin() + kBlake3OutLen));
    blake3_keyed_hash(key32, input, out);
    EXPECT_EQ(out, c.keyed_hash);
    blake3_derive_key(base::text_bytes(kVectorContext), input, out);
    EXPECT_EQ(out, c.derive_key);
    Bytes kept_context(c.derive_key.size());
    kdf.derive(input, kept_context);
    EXPECT_EQ(kept_context, c.derive_key);

    Blake3Hasher hasher = Blake3Hasher::derive_key(base::text_bytes(kVectorContext));
    std::size_t at = 0;
    for (std::size_t step = 1; at < input.size(); step = step * 3 + 1) {
      const std::size_t n = std::min(step, input.size() - at);
      hasher.update(base::ConstByteSpan(input).subspan(at, n));
      at += n;
    }
    hasher.finalize(out);
    EXPECT_EQ(out, c.derive_key);
  }
}

// A context is bytes: one with a zero byte inside differs from the same
// text cut at the zero, which a C-string context would make equal.
TEST(Blake3, BinaryContextIsTakenWhole) {
  const Bytes material(48, 0x11);
  const Bytes with_zero{'a', 'b', 0, 'c'};
  const Bytes cut{'a', 'b'};
  Bytes one(32), two(32);
  blake3_derive_key(with_zero, material, one);
  blake3_derive_key(cut, material, two);
  EXPECT_NE(one, two);
}

// The derivation the Shadowsocks 2022 methods key their sessions with,
// against outputs of the b3sum tool over random key material (the file
// says how they were made).
TEST(Blake3, DeriveKeyMatchesB3sum) {
  for (const auto& r : testing::read_vector_file("oracles/b3sum-derive-key.txt")) {
    SCOPED_TRACE(r.text("Material"));
    Bytes out(r.bytes("Output").size());
    ASSERT_FALSE(out.empty());
    blake3_derive_key(base::text_bytes(r.text("Context")), r.bytes("Material"), out);
    EXPECT_EQ(out, r.bytes("Output"));
    Blake3KeyDerivation(base::text_bytes(r.text("Context"))).derive(r.bytes("Material"), out);
    EXPECT_EQ(out, r.bytes("Output"));
  }
}

}  // namespace
}  // namespace vexa::crypto
