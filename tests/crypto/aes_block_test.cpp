/*
 * Holds the single-block AES context to known ciphertexts under 16-, 24- and 32-byte keys, and
 * both factories to refusing other key lengths. One buffer runs through each row: encrypting
 * overwrites it with the ciphertext and decrypting brings the plaintext back, so each call takes
 * its input from the one before.
 */
#include "crypto/aes_block.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/hex.hpp"

namespace vexa::crypto {
namespace {

// FIPS 197 appendix C: one plaintext under the three key sizes.
TEST(AesBlock, Fips197ExamplesBothWays) {
  struct Row {
    const char* key;
    const char* ciphertext;
  };
  const auto plaintext = testing::hex("00112233445566778899aabbccddeeff");
  for (const Row row : {
           Row{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
           Row{"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
           Row{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
       }) {
    SCOPED_TRACE(row.key);
    auto aes = AesBlock::create(testing::hex(row.key));
    ASSERT_TRUE(aes);
    std::array<std::uint8_t, kAesBlockLen> block;
    std::copy(plaintext.begin(), plaintext.end(), block.begin());
    // Twice, in place: the context holds no state between blocks.
    for (int round = 0; round < 2; ++round) {
      // Input and output are the same array. Round two starts from the plaintext only because
      // round one's decrypt restored it.
      ASSERT_TRUE(aes->encrypt(block, block));
      EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.end()), testing::hex(row.ciphertext));
      ASSERT_TRUE(aes->decrypt(block, block));
      EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.end()), plaintext);
    }
    // The encrypt-only form encrypts alike and refuses to decrypt.
    auto encrypt_only = AesBlock::create_encrypt_only(testing::hex(row.key));
    ASSERT_TRUE(encrypt_only);
    // The last decrypt left the plaintext in the block, so the row's ciphertext is again the right
    // answer.
    ASSERT_TRUE(encrypt_only->encrypt(block, block));
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.end()), testing::hex(row.ciphertext));
    EXPECT_FALSE(encrypt_only->decrypt(block, block));
  }
}

TEST(AesBlock, RefusesOtherKeyLengths) {
  // An empty key, the neighbours of 16 and 32, and twice the longest key.
  for (std::size_t len : {0, 15, 17, 31, 33, 64}) {
    EXPECT_FALSE(AesBlock::create(std::vector<std::uint8_t>(len, 1)).has_value()) << len;
    EXPECT_FALSE(AesBlock::create_encrypt_only(std::vector<std::uint8_t>(len, 1)).has_value()) << len;
  }
}

}  // namespace
}  // namespace vexa::crypto
