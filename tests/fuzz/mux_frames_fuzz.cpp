// Fuzz target of the multiplexers' frame readers over any bytes: the first
// byte picks the reader. A header read back encodes to the bytes it came
// from, nothing taken lies beyond the input, a shorter input never yields
// more, and refusals are the readers' own.
#include <algorithm>
#include <cstdint>
#include <variant>

#include "base/wire.hpp"
#include "fuzz_check.hpp"
#include "proto/muxcool/frame.hpp"
#include "proto/muxcool/xudp.hpp"
#include "proto/singmux/codec.hpp"
#include "proto/singmux/padding.hpp"
#include "proto/smux/frame.hpp"
#include "proto/yamux/frame.hpp"

namespace xudp = vexa::proto::xudp;
namespace singmux = vexa::proto::singmux;
using vexa::base::Bytes;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

namespace {

// Walks frames back to back. Each accepted header must encode to the same bytes it was read from,
// so a decoder that dropped or normalised a field would fail here. A refused header or a payload
// cut short by the end of input ends the walk without a failure.
void smux_headers(ConstByteSpan in) {
  namespace smux = vexa::proto::smux;
  while (in.size() >= smux::kHeaderLen) {
    auto h = smux::decode_header(in);
    if (!h) return;
    Bytes back(smux::kHeaderLen);
    smux::encode_header(back, *h);
    check(std::equal(back.begin(), back.end(), in.begin()));
    const std::size_t skip = smux::kHeaderLen + smux::payload_len(*h);
    if (skip > in.size()) return;
    in = in.subspan(skip);
  }
}

void yamux_headers(ConstByteSpan in) {
  namespace yamux = vexa::proto::yamux;
  while (in.size() >= yamux::kHeaderLen) {
    auto h = yamux::decode_header(in);
    if (!h) return;
    const auto back = yamux::encode_header(*h);
    check(std::equal(back.begin(), back.end(), in.begin()));
    // Only a Data frame's length counts bytes that follow the header. For the other types it is a
    // value in the header itself, so the next header starts right after this one.
    const std::size_t body = h->type == yamux::Type::Data ? h->length : 0;
    // The loop condition keeps this subtraction from wrapping below zero.
    if (body > in.size() - yamux::kHeaderLen) return;
    in = in.subspan(yamux::kHeaderLen + body);
  }
}

// Alternatives of the frame variant without a `used` member count as 0, so the caller has to sort
// out Incomplete before it demands progress.
std::size_t used_of(const xudp::Frame& f) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        if constexpr (requires { v.used; }) return v.used;
        else return 0;
      },
      f);
}

void xudp_frames(ConstByteSpan in) {
  while (!in.empty()) {
    auto f = xudp::decode_frame(in);
    if (!f) return;
    const std::size_t used = used_of(*f);
    if (std::holds_alternative<xudp::Incomplete>(*f)) return;
    // A frame of zero bytes would leave `in` unchanged and the loop would never end.
    check(used > 0 && used <= in.size());
    if (auto* d = std::get_if<xudp::Data>(&*f)) {
      check(d->payload.size() <= used);
      // The address found goes back into port-first form.
      if (d->addr) check(xudp::encode_addr(*d->addr).has_value());
    }
    in = in.subspan(used);
  }
}

void muxcool_blocks(ConstByteSpan in) {
  auto h = vexa::proto::muxcool::decode_header_block(in);
  if (h && h->addr) {
    auto port_first = xudp::encode_addr(*h->addr);
    check(port_first.has_value());
    auto again = xudp::decode_addr(*port_first);
    check(again.has_value() && again->socks == h->addr);
  }
}

void singmux_requests(ConstByteSpan in) {
  // Two layers: the outer result holds a refusal, the inner one is empty when no request was read,
  // and neither is a failure here.
  if (auto s = singmux::decode_session_request(in); s && *s) check((*s)->used <= in.size());
  if (auto r = singmux::decode_stream_request(in); r && *r) {
    check((*r)->used <= in.size() && (*r)->used == 2 + (*r)->dest.size());
    check(!(*r)->packet_addr || (*r)->udp);
  }
  auto v = singmux::decode_uvarint(in);
  if (!v) {
    check(v.error().message() == "sing-mux: uvarint overflows u64");
  } else if (*v) {
    // A varint byte carries 7 bits, so nine hold 63 and a 64-bit value may need a tenth.
    check((*v)->used >= 1 && (*v)->used <= 10 && (*v)->used <= in.size());
    // One byte less must read as unfinished, neither a value nor an error; with `used` 1 that is
    // the empty input.
    auto shorter = singmux::decode_uvarint(in.first((*v)->used - 1));
    check(shorter.has_value() && !shorter->has_value());
  }
}

void padded_frames(ConstByteSpan in) {
  singmux::PaddingCodec codec([] { return std::uint16_t{256}; });
  // A copy, because the codec opens frames through a mutable span and the fuzzer's input is const.
  Bytes buf(in.begin(), in.end());
  std::size_t at = 0;
  while (at < buf.size()) {
    auto o = codec.open(vexa::base::ByteSpan(buf).subspan(at));
    check(o.has_value());
    if (o->frame_len == 0) {
      // A zero frame length means the rest is not yet a whole frame, which can only hold while the
      // rest is no longer than the largest frame.
      check(codec.max_frame() >= buf.size() - at);
      return;
    }
    check(o->frame_len <= buf.size() - at);
    check(o->payload_offset + o->payload_len <= o->frame_len);
    at += o->frame_len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ConstByteSpan in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: smux_headers(in); break;
    case 1: yamux_headers(in); break;
    case 2: xudp_frames(in); break;
    case 3: muxcool_blocks(in); break;
    case 4: singmux_requests(in); break;
    default: padded_frames(in); break;
  }
  return 0;
}
