// The little DER this library writes and reads itself: one element made of
// two parts, and the contents of one element. Everything larger (whole
// certificates, names, extensions) is the X.509 library's.
#pragma once

#include <cstdint>
#include <optional>

#include "base/buffer.hpp"

namespace vexa::tls::verify {

// One DER element with tag `tag` whose contents are `first` then `second`,
// its length in the shortest definite form (up to four length bytes).
base::Bytes der_wrap(std::uint8_t tag, base::ConstByteSpan first, base::ConstByteSpan second = {});

// A SubjectPublicKeyInfo: the SEQUENCE of the AlgorithmIdentifier with
// `algorithm` as its contents and a BIT STRING of `key` (no unused bits).
base::Bytes der_spki(base::ConstByteSpan algorithm, base::ConstByteSpan key);

struct DerElement {
  std::uint8_t tag = 0;
  base::ConstByteSpan contents;
  base::ConstByteSpan rest;  // what follows the element
};

// The first element of `der` with a single-byte tag and a definite length
// in its shortest form; none when it is cut short or malformed.
std::optional<DerElement> der_read(base::ConstByteSpan der);

}  // namespace vexa::tls::verify
