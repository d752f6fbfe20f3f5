/*
 * Writes KCP segments into bytes and walks them back out of a datagram, with the same field order
 * in both directions.
 */
#include "proto/kcp/segment.hpp"

#include <algorithm>

#include "base/wire.hpp"

namespace vexa::proto::kcp {

void encode_header(const SegmentHeader& h, std::uint32_t payload_len, base::ByteSpan out) {
  namespace wire = base::wire;
  wire::store_be32(out.subspan(0, 4), h.conv);
  out[4] = h.cmd;
  out[5] = h.frg;
  wire::store_be16(out.subspan(6, 2), h.wnd);
  wire::store_be32(out.subspan(8, 4), h.ts);
  wire::store_be32(out.subspan(12, 4), h.sn);
  wire::store_be32(out.subspan(16, 4), h.una);
  wire::store_be32(out.subspan(20, 4), payload_len);
}

// `payload` must not view `out`: the resize and the insert may both move its storage.
void encode_segment(const SegmentHeader& h, base::ConstByteSpan payload, base::Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + kHeaderLen);
  encode_header(h, static_cast<std::uint32_t>(payload.size()), base::ByteSpan(out).subspan(at));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<SegmentView> SegmentReader::next() {
  if (rest_.size() < kHeaderLen) return std::nullopt;
  base::WireReader r(rest_);
  SegmentView v;
  auto& h = v.header;
  // The size check covers these unchecked reads: 4 + 1 + 1 + 2 + 4 * 4 = 24 bytes.
  h.conv = *r.be32();
  h.cmd = *r.u8();
  h.frg = *r.u8();
  h.wnd = *r.be16();
  h.ts = *r.be32();
  h.sn = *r.be32();
  h.una = *r.be32();
  h.len = *r.be32();
  // From here up, len plus the 24-byte header no longer fits 32 bits. Emptying rest_ ends the walk
  // for later calls too.
  if (h.len >= 0xFFFFFFE8u) {
    rest_ = {};
    return std::nullopt;
  }
  // h.len keeps the stated length: with len 100 and 40 bytes left, the payload is 40 bytes.
  const std::size_t take = std::min<std::size_t>(h.len, r.remaining());
  v.payload = *r.take(take);
  rest_ = r.rest();
  return v;
}

}  // namespace vexa::proto::kcp
