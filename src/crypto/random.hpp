// The library's cryptographically secure generator.
#pragma once

#include "base/buffer.hpp"

namespace vexa::crypto {

// Fills all of `out`; false when the generator cannot deliver.
bool random_fill(base::ByteSpan out);

}  // namespace vexa::crypto
