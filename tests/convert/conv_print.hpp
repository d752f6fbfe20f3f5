// GoogleTest prints converter values by their describe() form.
#pragma once

#include <ostream>

#include "convert/value.hpp"

namespace vexa::convert {

inline void PrintTo(const ConvValue& value, std::ostream* os) { *os << describe(value); }

}  // namespace vexa::convert
