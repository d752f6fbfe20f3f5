// The two directions of a stream a readiness wait or a step can be for.
#pragma once

#include <cstdint>

namespace vexa::io {

enum class Direction : std::uint8_t { Read, Write };

}  // namespace vexa::io
