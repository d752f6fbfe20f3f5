/*
 * Copies the value out of the environment, and keeps an empty variable apart from an unset one.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace vexa::base {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vexa::base
