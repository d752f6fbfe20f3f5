/*
 * Appends a four-byte check value to caller-drawn random bytes and keeps no state between calls.
 */
#include "proto/ssr/obfs_random_head.hpp"

#include "base/wire.hpp"
#include "crypto/checksum.hpp"

namespace vexa::proto::ssr {

base::Bytes random_head_packet(base::ConstByteSpan random) {
  base::Bytes out;
  out.reserve(random.size() + 4);
  // Subtracting from all ones flips every bit of the checksum and cannot wrap.
  base::WireWriter(out).bytes(random).le32(0xFFFFFFFFu - crypto::crc32(random));
  return out;
}

}  // namespace vexa::proto::ssr
