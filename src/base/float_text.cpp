#include "base/float_text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vexa::base {
namespace {

// |v| = mantissa (of `digits` digits) x 10^(exp - digits + 1).
struct Decimal {
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exp = 0;
};

std::uint64_t power_of_ten(int n) {
  std::uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// "d.ddde+XX", as printf's %e writes it.
int write(char* out, std::size_t size, const Decimal& d) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%0*llu", d.digits, static_cast<unsigned long long>(d.mantissa));
  if (d.digits == 1) return std::snprintf(out, size, "%ce%+03d", digits[0], d.exp);
  return std::snprintf(out, size, "%c.%se%+03d", digits[0], digits + 1, d.exp);
}

Decimal parse(const char* text) {
  Decimal d;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p == '.') continue;
    d.mantissa = d.mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    ++d.digits;
  }
  d.exp = std::atoi(p + 1);
  return d;
}

// The other decimal of the same digit count next to |v|: one unit in the
// last digit up or down, keeping the count when that crosses a power of ten.
Decimal step(Decimal d, bool up) {
  const std::uint64_t low = power_of_ten(d.digits - 1);
  if (up) {
    if (++d.mantissa == low * 10) d.mantissa = low, ++d.exp;
  } else {
    if (d.mantissa-- == low) d.mantissa = low * 10 - 1, --d.exp;
  }
  return d;
}

}  // namespace

std::string shortest_scientific(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const double a = std::fabs(v);
  std::string out = std::signbit(v) ? "-" : "";
  char text[40];
  // printf rounds |v| to the nearest decimal of each length. At the lower
  // end of a binade the doubles below are closer together than those above,
  // so the nearest decimal can miss while the other neighbour, on the wider
  // side, still reads back: that one is the shortest text then. Seventeen
  // digits always read back.
  for (int precision = 0; precision < 16; ++precision) {
    std::snprintf(text, sizeof text, "%.*e", precision, a);
    const double nearest = std::strtod(text, nullptr);
    if (nearest == a) return out + text;
    write(text, sizeof text, step(parse(text), nearest < a));
    if (std::strtod(text, nullptr) == a) return out + text;
  }
  std::snprintf(text, sizeof text, "%.16e", a);
  return out + text;
}

double read_decimal(std::string_view text) {
  char small[64];
  if (text.size() < sizeof small) {
    text.copy(small, text.size());
    small[text.size()] = '\0';
    return std::strtod(small, nullptr);
  }
  return std::strtod(std::string(text).c_str(), nullptr);
}

}  // namespace vexa::base
