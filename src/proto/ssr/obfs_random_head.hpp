// The random_head disguise's opening packet: random bytes and a check
// value over them, sent alone before anything of the stream.
#pragma once

#include <cstddef>

#include "base/buffer.hpp"

namespace vexa::proto::ssr {

// The random bytes are kRandomHeadMin + a draw below kRandomHeadSpread long.
inline constexpr std::size_t kRandomHeadMin = 4;
inline constexpr std::size_t kRandomHeadSpread = 96;

// `random` followed by 0xFFFFFFFF minus its CRC-32, little-endian.
base::Bytes random_head_packet(base::ConstByteSpan random);

}  // namespace vexa::proto::ssr
