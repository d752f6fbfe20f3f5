/*
 * Checks Argon2id from both sides: recorded password and salt pairs must give the recorded 32-byte
 * tags at the default cost, and refused parameters must return false with the tag zeroed.
 */
#include <gtest/gtest.h>

#include <array>

#include "crypto/argon2.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

// The tags Debian's argon2 program gives for the same inputs.
TEST(Argon2id, MatchesTheReferenceProgram) {
  const auto records = testing::read_vector_file("argon2id.txt");
  for (const auto& r : records) {
    std::array<std::uint8_t, 32> tag{};
    ASSERT_TRUE(argon2id(base::text_bytes(r.text("Password")), base::text_bytes(r.text("Salt")), Argon2Cost{}, tag));
    EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), r.bytes("Tag"))
        << r.text("Password") << " / " << r.text("Salt");
  }
}

TEST(Argon2id, RefusedParametersLeaveNoPartialTag) {
  std::array<std::uint8_t, 32> tag;
  tag.fill(0xAA);
  // Salts of 0, 15 and 17 bytes: the last two sit one byte either side of the accepted 16.
  for (const char* salt : {"", "0123456789abcde", "0123456789abcdefg"}) {
    EXPECT_FALSE(argon2id(base::text_bytes("pw"), base::text_bytes(salt), Argon2Cost{}, tag)) << salt;
    EXPECT_EQ(tag, (std::array<std::uint8_t, 32>{}));
    // Refilled so that zeros from this round cannot satisfy the next round's check.
    tag.fill(0xAA);
  }
  // Argon2 needs at least 8 KiB per lane, so 4 is too little for any lane count.
  EXPECT_FALSE(
      argon2id(base::text_bytes("pw"), base::text_bytes("0123456789abcdef"), Argon2Cost{.memory_kib = 4}, tag));
  // An empty password is a valid input.
  EXPECT_TRUE(argon2id({}, base::text_bytes("0123456789abcdef"), Argon2Cost{}, tag));
}

}  // namespace
}  // namespace vexa::crypto
