// Shortest round-trip texts of doubles without the standard library's
// floating-point to_chars: its tables cost the router binary 160 KB, while
// printf and strtod, which give the same texts here, are linked anyway.
#pragma once

#include <string>
#include <string_view>

namespace vexa::base {

// What std::to_chars(first, last, v, std::chars_format::scientific) writes:
// the fewest significant digits that read back as `v` (the one nearest `v`
// when two such texts exist), as "1.5e+00", "-5e-324", "0e+00"; "inf",
// "-inf", "nan" or "-nan" for the values that have no digits.
std::string shortest_scientific(double v);

// The double nearest the decimal text, as strtod reads it under the "C"
// locale (the daemon never sets another); `text` must be a whole decimal
// float the caller has checked, with no white space.
double read_decimal(std::string_view text);

}  // namespace vexa::base
