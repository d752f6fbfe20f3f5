// Overwrites secret bytes with zeros through writes the optimiser keeps.
#pragma once

#include "base/buffer.hpp"

namespace vexa::crypto {

void secure_wipe(base::ByteSpan bytes);

}  // namespace vexa::crypto
