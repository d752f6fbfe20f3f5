/*
 * Fills a span through OpenSSL's RAND_bytes in chunks, since its length is an int; an empty span
 * succeeds without a call.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace vexa::crypto {

bool random_fill(base::ByteSpan out) {
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace vexa::crypto
