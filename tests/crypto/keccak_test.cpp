#include "crypto/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// NIST's byte-oriented short messages (0 to 1080 or 4600 bits, so inputs
// both shorter and longer than one rate), hashed in one call and in
// pieces that straddle lane and block edges.
TEST(Keccak, Sha3ShortMessages) {
  struct File {
    const char* path;
    Keccak (*make)();
    void (*one_shot)(base::ConstByteSpan, base::ByteSpan);
    std::size_t len;
  };
  for (const File file :
       {File{"cryptography_vectors/hashes/SHA3/SHA3_256ShortMsg.rsp", Keccak::sha3_256, sha3_256, 32},
        File{"cryptography_vectors/hashes/SHA3/SHA3_512ShortMsg.rsp", Keccak::sha3_512, sha3_512, 64}}) {
    for (const auto& r : testing::read_vector_file(file.path)) {
      SCOPED_TRACE(std::string(file.path) + " Len " + r.text("Len"));
      const Bytes msg = r.text("Len") == "0" ? Bytes{} : r.bytes("Msg");
      Bytes out(file.len);
      file.one_shot(msg, out);
      EXPECT_EQ(out, r.bytes("MD"));

      Keccak k = file.make();
      for (std::size_t at = 0, step = 1; at < msg.size(); at += step, step = step * 2 + 1)
        k.absorb(base::ConstByteSpan(msg).subspan(at, std::min(step, msg.size() - at)));
      Bytes pieces(file.len);
      k.squeeze(pieces);
      EXPECT_EQ(pieces, r.bytes("MD"));
    }
  }
}

// Output lengths from 125 bits up to 1120 or more: squeezes run past the
// rate. A length that is not whole bytes keeps the low bits of its last
// byte, as the responses do.
TEST(Keccak, ShakeVariableOutput) {
  struct File {
    const char* path;
    Keccak (*make)();
  };
  for (const File file : {File{"cryptography_vectors/hashes/SHAKE/SHAKE128VariableOut.rsp", Keccak::shake128},
                          File{"cryptography_vectors/hashes/SHAKE/SHAKE256VariableOut.rsp", Keccak::shake256}}) {
    for (const auto& r : testing::read_vector_file(file.path)) {
      SCOPED_TRACE(std::string(file.path) + " COUNT " + r.text("COUNT"));
      const std::size_t bits = std::stoul(r.text("Outputlen"));
      Keccak k = file.make();
      k.absorb(r.bytes("Msg"));
      Bytes out((bits + 7) / 8);
      k.squeeze(out);
      if (bits % 8 != 0) out.back() &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
      EXPECT_EQ(out, r.bytes("Output"));
    }
  }
}

// Squeezing in uneven pieces (a byte, a lane, across the block edge, many
// blocks) gives the same stream as OpenSSL's one squeeze of the whole.
TEST(Keccak, IncrementalSqueezeMatchesOneShot) {
  Bytes msg(300);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (const std::size_t input_len :
       {std::size_t{0}, std::size_t{1}, std::size_t{135}, std::size_t{136}, std::size_t{137}, std::size_t{300}}) {
    SCOPED_TRACE(input_len);
    const base::ConstByteSpan input = base::ConstByteSpan(msg).first(input_len);
    const std::size_t total = 2000;
    Bytes expected(total);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
    ASSERT_EQ(EVP_DigestFinalXOF(ctx, expected.data(), expected.size()), 1);
    EVP_MD_CTX_free(ctx);

    Keccak k = Keccak::shake256();
    k.absorb(input);
    Bytes got;
    for (std::size_t at = 0, i = 0; at < total; ++i) {
      const std::size_t piece =
          std::min<std::size_t>(total - at, std::array<std::size_t, 6>{1, 8, 3, 136, 129, 500}[i % 6]);
      Bytes part(piece);
      k.squeeze(part);
      got.insert(got.end(), part.begin(), part.end());
      at += piece;
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace vexa::crypto
