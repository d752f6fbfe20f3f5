/*
 * Joins path, reason and position into one text; a line of 0 means there is no position.
 */
#include "config/error.hpp"

namespace vexa::config {

std::string ConfigError::message() const {
  std::string out;
  if (!path_.empty()) {
    out = path_;
    out += ": ";
  }
  out += reason_;
  if (mark_.line != 0) {
    out += " at line " + std::to_string(mark_.line) + " column " + std::to_string(mark_.column);
  }
  return out;
}

}  // namespace vexa::config
