/*
 * Writes and reads single DER elements: a tag byte, a length and the contents. The reader insists
 * on the shortest length form, which is what the writer produces.
 */
#include "tls/verify/der.hpp"

#include "base/wire.hpp"

namespace vexa::tls::verify {

base::Bytes der_wrap(std::uint8_t tag, base::ConstByteSpan first, base::ConstByteSpan second) {
  const std::size_t length = first.size() + second.size();
  base::Bytes out;
  // Room for the tag and at most five length bytes.
  out.reserve(length + 6);
  base::WireWriter w(out);
  w.u8(tag);
  if (length < 0x80) {
    w.u8(static_cast<std::uint8_t>(length));
  } else {
    // A length of 300 is 0x012C, so width becomes 2 and the bytes are 0x82, 0x01, 0x2C.
    std::uint8_t width = 1;
    while (width < 4 && (length >> (8 * width)) != 0) ++width;
    w.u8(static_cast<std::uint8_t>(0x80 | width));
    for (std::uint8_t i = width; i > 0; --i) w.u8(static_cast<std::uint8_t>(length >> (8 * (i - 1))));
  }
  w.bytes(first).bytes(second);
  return out;
}

base::Bytes der_spki(base::ConstByteSpan algorithm, base::ConstByteSpan key) {
  const std::uint8_t unused_bits = 0;
  return der_wrap(0x30, der_wrap(0x30, algorithm), der_wrap(0x03, base::ConstByteSpan(&unused_bits, 1), key));
}

std::optional<DerElement> der_read(base::ConstByteSpan der) {
  base::WireReader r(der);
  auto tag = r.u8();
  auto first = r.u8();
  // Low tag bits all set announce a multi-byte tag, which is refused.
  if (!tag || !first || (*tag & 0x1F) == 0x1F) return std::nullopt;
  std::size_t length = *first;
  if (*first >= 0x80) {
    const std::size_t width = *first & 0x7F;
    if (width == 0 || width > 4) return std::nullopt;
    auto bytes = r.take(width);
    if (!bytes || (*bytes)[0] == 0) return std::nullopt;
    length = 0;
    for (const std::uint8_t b : *bytes) length = length << 8 | b;
    // Lengths below 128 must use the single-byte form, so 0x81, 0x7F is refused.
    if (length < 0x80) return std::nullopt;
  }
  auto contents = r.take(length);
  if (!contents) return std::nullopt;
  return DerElement{*tag, *contents, r.rest()};
}

}  // namespace vexa::tls::verify
