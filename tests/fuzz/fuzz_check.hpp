// The fuzz targets' one assertion: a broken property aborts, and libFuzzer
// keeps the input that broke it.
#pragma once

#include <cstdlib>

namespace vexa::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace vexa::fuzz
