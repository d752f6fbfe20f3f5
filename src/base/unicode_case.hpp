// Full Unicode case mapping of UTF-8 text: every character mapped on its
// own, one-to-many mappings included ("ß" upper-cases to "SS", "İ"
// lower-cases to "i̇"), and a final capital sigma lower-cased to "ς".
// Bytes that are not well-formed UTF-8 are copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vexa::base {

std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);
// Each character replaced by the first character of its lower-case mapping
// ("İ" becomes "i"), without context: the form domain names are kept in.
std::string unicode_lower_first(std::string_view text);

}  // namespace vexa::base
