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
  // A salt below the library's eight bytes.
  EXPECT_FALSE(argon2id(base::text_bytes("pw"), base::text_bytes("1234567"), Argon2Cost{}, tag));
  EXPECT_EQ(tag, (std::array<std::uint8_t, 32>{}));
  // An empty password is a valid input.
  EXPECT_TRUE(argon2id({}, base::text_bytes("0123456789abcdef"), Argon2Cost{}, tag));
}

}  // namespace
}  // namespace vexa::crypto
