#include "crypto/chacha.hpp"

namespace vexa::crypto {

// Filled in next.

}  // namespace vexa::crypto
