// The share-link schemes the converter knows, found by name in one table.
#pragma once

#include <string_view>
#include <vector>

#include "convert/names.hpp"
#include "convert/value.hpp"

namespace vexa::convert {

// What one link's conversion works with and gives back.
struct SchemeContext {
  std::string_view scheme;  // lower-cased ("hy2", "socks5h", ...)
  NameCounter& names;       // the run's names
  std::vector<ProxyMapping>& out;
};

// Converts one whole link (trailing spaces and CRs already cut) and appends
// its mappings to context.out: none for a malformed link (skipped
// silently), one, or one per port (mieru).
using SchemeFn = void (*)(std::string_view link, SchemeContext& context);

// The conversion of a lower-cased scheme; null for one not converted.
SchemeFn find_scheme(std::string_view scheme);

}  // namespace vexa::convert
