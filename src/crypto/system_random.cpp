#include <sodium.h>

#include "crypto/random.hpp"
#include "crypto/sodium.hpp"

namespace vexa::crypto {

bool system_random_fill(base::ByteSpan out) {
  // The library ends the process when the kernel cannot deliver.
  if (!detail::sodium_ready()) return false;
  randombytes_buf(out.data(), out.size());
  return true;
}

}  // namespace vexa::crypto
