#include "convert/schemes.hpp"

namespace vexa::convert {

SchemeFn find_scheme(std::string_view) { return nullptr; }

}  // namespace vexa::convert
