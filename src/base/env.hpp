// The process environment, read one variable at a time. Components that
// read it take a lookup of this shape, so tests can hand them their own.
#pragma once

#include <optional>
#include <string>

namespace vexa::base {

// The variable's raw value; none when unset.
std::optional<std::string> env_value(const char* name);

}  // namespace vexa::base
