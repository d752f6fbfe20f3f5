// The library's cryptographically secure generator, and the kernel's.
#pragma once

#include "base/buffer.hpp"

namespace vexa::crypto {

// Fills all of `out`; false when the generator cannot deliver.
bool random_fill(base::ByteSpan out);

// The same from the kernel's generator (getrandom) through libsodium: no
// lock in the process. OpenSSL 3.0's generator takes its primary
// generator's lock at every call, which threads drawing at once queue on.
bool system_random_fill(base::ByteSpan out);

}  // namespace vexa::crypto
