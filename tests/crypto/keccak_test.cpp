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

// Streams run side by side are each the one-state sponge's stream: one to
// four of them, inputs of several lengths (a lane's edge, the rate less
// one), several blocks, for both rates.
TEST(Keccak, SideBySideStreamsMatchOneState) {
  struct Kind {
    const char* name;
    KeccakX4 (*many)();
    Keccak (*one)();
  };
  for (const Kind kind : {Kind{"shake128", &KeccakX4::shake128, &Keccak::shake128},
                          Kind{"shake256", &KeccakX4::shake256, &Keccak::shake256}}) {
    for (std::size_t streams = 1; streams <= 4; ++streams) {
      for (const std::size_t input_len : {std::size_t{0}, std::size_t{8}, std::size_t{33}, std::size_t{135}}) {
        SCOPED_TRACE(std::string(kind.name) + " streams " + std::to_string(streams) + " input " +
                     std::to_string(input_len));
        KeccakX4 many = kind.many();
        const std::size_t len = 3 * many.rate();
        std::vector<Bytes> inputs(streams), outputs(streams, Bytes(len));
        std::vector<base::ConstByteSpan> in;
        std::vector<base::ByteSpan> out;
        for (std::size_t s = 0; s < streams; ++s) {
          for (std::size_t i = 0; i < input_len; ++i)
            inputs[s].push_back(static_cast<std::uint8_t>(i * 5 + s * 77 + 1));
          in.emplace_back(inputs[s]);
          out.emplace_back(outputs[s]);
        }
        many.absorb_once(in);
        // Two squeezes: the state carries on between calls.
        for (auto& o : out) o = o.first(many.rate());
        many.squeeze_blocks(out);
        for (std::size_t s = 0; s < streams; ++s) out[s] = base::ByteSpan(outputs[s]).subspan(many.rate());
        many.squeeze_blocks(out);
        for (std::size_t s = 0; s < streams; ++s) {
          Keccak one = kind.one();
          one.absorb(inputs[s]);
          Bytes expected(len);
          one.squeeze(expected);
          EXPECT_EQ(outputs[s], expected) << "stream " << s;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vexa::crypto
