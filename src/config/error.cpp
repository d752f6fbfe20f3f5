#include "config/error.hpp"

namespace vexa::config {

std::string ConfigError::message() const {
  std::string out;
  if (!path_.empty()) {
    out = path_;
    out += ": ";
  }
  out += reason_;
  // The reader's marks start at the first character; a position there is the
  // default of errors that have none of their own, so it is not printed.
  if (mark_.line != 0 && !(mark_.line == 1 && mark_.column == 1)) {
    out += " at line " + std::to_string(mark_.line) + " column " + std::to_string(mark_.column);
  }
  return out;
}

}  // namespace vexa::config
