// The keyed digests and the padding-length header the ShadowsocksR plugins
// share. Stateless; none of them fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::proto::ssr {

// HMAC-SHA1 and HMAC-MD5 (RFC 2104) of `message` under `key`; plugins take
// prefixes of the tags.
std::array<std::uint8_t, 20> hmac_sha1(base::ConstByteSpan key, base::ConstByteSpan message);
std::array<std::uint8_t, 16> hmac_md5(base::ConstByteSpan key, base::ConstByteSpan message);

// MD5 (16 bytes) of `data` when `md5`, else SHA-1 (20 bytes).
base::Bytes digest(bool md5, base::ConstByteSpan data);

// Appends the length header of `padding` and then the padding: below 128
// bytes one byte n + 1, else FF and n + 3 big-endian. The value written is
// the size header and padding take together. `padding` is at most 65532
// bytes.
void push_rand_len(base::Bytes& out, base::ConstByteSpan padding);

}  // namespace vexa::proto::ssr
