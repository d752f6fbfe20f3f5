#include "crypto/blake3.hpp"

namespace vexa::crypto {

// Filled in next.

}  // namespace vexa::crypto
