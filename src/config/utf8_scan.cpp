/*
 * Decodes one UTF-8 character and, on ill-formed input, says why and takes a single byte so that a
 * caller can step on.
 */
#include "config/utf8_scan.hpp"

namespace vexa::config {

Utf8Char next_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, Utf8Status::Ok};
  const std::size_t len = (b0 & 0xe0) == 0xc0 ? 2 : (b0 & 0xf0) == 0xe0 ? 3 : (b0 & 0xf8) == 0xf0 ? 4 : 0;
  Utf8Char bad{b0, 1, Utf8Status::BadLead};
  if (len == 0) return bad;
  if (i + len > s.size()) {
    bad.status = Utf8Status::Incomplete;
    return bad;
  }
  // Keeps the lead byte's payload bits: the mask is 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. E2
  // 82 AC gives 0x2, 0x82, then 0x20AC.
  std::uint32_t c = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      bad.status = Utf8Status::BadTrailing;
      return bad;
    }
    c = (c << 6) | (b & 0x3f);
  }
  if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000)) {
    bad.status = Utf8Status::Overlong;
    return bad;
  }
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    bad.status = Utf8Status::NotScalarValue;
    return bad;
  }
  return {c, len, Utf8Status::Ok};
}

}  // namespace vexa::config
