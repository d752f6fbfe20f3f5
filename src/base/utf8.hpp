// Text from untrusted bytes.
#pragma once

#include <string>

#include "base/buffer.hpp"

namespace vexa::base {

// The bytes as UTF-8 text, each ill-formed sequence (its maximal subpart, as
// Unicode 15 section 3.9 recommends) replaced by U+FFFD.
std::string utf8_lossy(ConstByteSpan bytes);

}  // namespace vexa::base
