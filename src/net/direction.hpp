#pragma once

#include "io/direction.hpp"

namespace vexa::net {

using io::Direction;

}  // namespace vexa::net
