// Byte values as the TLS key tests compare them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/buffer.hpp"
#include "tls/keys/secret_block.hpp"

namespace vexa::tls::keys::testing {

using Bytes = std::vector<std::uint8_t>;

// The result is a copy, so it stays valid after the span's owner is gone.
inline Bytes bytes_of(base::ConstByteSpan s) { return Bytes(s.begin(), s.end()); }
inline Bytes bytes_of(const SecretBlock& b) { return bytes_of(b.bytes()); }

// Appends the parts in list order, and an empty part adds nothing: 01 02, an empty part and 03
// give 01 02 03.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vexa::tls::keys::testing
