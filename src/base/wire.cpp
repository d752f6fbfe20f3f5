/*
 * Turns a WireError into text, reading its available count as the prefix's limit for TooLong and
 * as the bytes left otherwise.
 */
#include "base/wire.hpp"

namespace vexa::base {

std::string WireError::message() const {
  if (kind == WireErrorKind::TooLong)
    return "wire: field of " + std::to_string(wanted) + " bytes at offset " + std::to_string(offset) +
           " exceeds its length prefix (" + std::to_string(available) + ")";
  return "wire: " + std::to_string(wanted) + " bytes needed at offset " + std::to_string(offset) + ", " +
         std::to_string(available) + " left";
}

}  // namespace vexa::base
