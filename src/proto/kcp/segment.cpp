#include "proto/kcp/segment.hpp"

#include <algorithm>

#include "base/wire.hpp"

namespace vexa::proto::kcp {

void encode_segment(const SegmentHeader& h, base::ConstByteSpan payload, base::Bytes& out) {
  base::WireWriter w(out);
  w.be32(h.conv).u8(h.cmd).u8(h.frg).be16(h.wnd).be32(h.ts).be32(h.sn).be32(h.una);
  w.be32(static_cast<std::uint32_t>(payload.size())).bytes(payload);
}

std::optional<SegmentView> SegmentReader::next() {
  if (rest_.size() < kHeaderLen) return std::nullopt;
  base::WireReader r(rest_);
  SegmentView v;
  auto& h = v.header;
  h.conv = *r.be32();
  h.cmd = *r.u8();
  h.frg = *r.u8();
  h.wnd = *r.be16();
  h.ts = *r.be32();
  h.sn = *r.be32();
  h.una = *r.be32();
  h.len = *r.be32();
  if (h.len >= 0xFFFFFFE8u) {
    rest_ = {};
    return std::nullopt;
  }
  const std::size_t take = std::min<std::size_t>(h.len, r.remaining());
  v.payload = *r.take(take);
  rest_ = r.rest();
  return v;
}

}  // namespace vexa::proto::kcp
