/*
 * Hashes the password's bytes in one SHA224 call and prints the digest, so even an empty password
 * gives 56 digits.
 */
#include "outbound/trojan/password.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace vexa::outbound::trojan {

std::string hex_sha224(std::string_view password) {
  std::array<std::uint8_t, SHA224_DIGEST_LENGTH> digest{};
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest.data());
  return base::hex_lower(digest);
}

}  // namespace vexa::outbound::trojan
