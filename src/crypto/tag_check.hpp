// The last step of an open in the AEADs written here: the tag computed
// against the one received, in constant time, the computed one wiped
// whatever the answer.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>

namespace vexa::crypto::detail {

inline bool tag_matches_wiping(std::uint8_t* ours, const std::uint8_t* theirs, std::size_t n) {
  const bool good = CRYPTO_memcmp(ours, theirs, n) == 0;
  OPENSSL_cleanse(ours, n);
  return good;
}

}  // namespace vexa::crypto::detail
