// Fuzz target of the gun frame reader: any bytes, fed in chunks and read
// in pieces whose sizes the input's first two bytes choose, give exactly
// the payloads a plain walk over the frames finds, no read spans two
// frames, and a varint that is no length stops both at the same place.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "proto/gun/gun.hpp"

namespace gun = vexa::proto::gun;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

namespace {

struct Walk {
  std::vector<std::uint8_t> payload;
  std::vector<std::size_t> frame_ends;  // payload offsets where a frame ends
  bool invalid = false;
};

// Frame after frame over the whole input, each cut to what is there.
Walk walk(ConstByteSpan in) {
  Walk w;
  while (!in.empty()) {
    const auto h = gun::parse_header(in);
    if (h.state == gun::HeaderState::Invalid) {
      w.invalid = true;
      break;
    }
    if (h.state == gun::HeaderState::NeedMore) break;
    in = in.subspan(h.header_length);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(h.payload_length, in.size()));
    w.payload.insert(w.payload.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    w.frame_ends.push_back(w.payload.size());
    in = in.subspan(n);
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::size_t piece = 1 + data[1] % 32;
  ConstByteSpan in(data + 2, size - 2);
  const Walk want = walk(in);

  gun::Reader r;
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> out(piece);
  bool invalid = false;
  for (std::size_t at = 0; at < in.size() && !invalid; at += chunk) {
    r.feed(in.subspan(at, std::min(chunk, in.size() - at)));
    for (;;) {
      const auto step = r.read(out);
      if (step.kind == gun::Reader::Kind::Invalid) invalid = true;
      if (step.kind != gun::Reader::Kind::Data) break;
      check(step.n > 0 && step.n <= piece);
      // A read ends at or before the end of its frame.
      const auto end = std::upper_bound(want.frame_ends.begin(), want.frame_ends.end(), got.size());
      check(end != want.frame_ends.end() && got.size() + step.n <= *end);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.n));
    }
  }
  check(invalid == want.invalid);
  check(got == want.payload);
  return 0;
}
