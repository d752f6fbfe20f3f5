// Fuzz target of the AnyTLS frame reader: any bytes, fed in chunks whose
// size the first input byte chooses, give exactly the frames a plain walk
// over the whole input finds, and what is left buffered is the cut tail.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "proto/anytls/anytls.hpp"

namespace anytls = vexa::proto::anytls;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 32;
  ConstByteSpan in(data + 1, size - 1);

  std::vector<anytls::FrameReader::Frame> want;
  std::size_t walked = 0;
  for (;;) {
    const auto h = anytls::parse_frame_header(in.subspan(walked));
    if (!h) break;
    const std::size_t body = anytls::carries_payload(h->command) ? h->length : 0;
    if (in.size() - walked < anytls::kFrameHeaderSize + body) break;
    const auto p = in.subspan(walked + anytls::kFrameHeaderSize, body);
    want.push_back({*h, {p.begin(), p.end()}});
    walked += anytls::kFrameHeaderSize + body;
  }

  anytls::FrameReader r;
  std::size_t n = 0;
  for (std::size_t at = 0; at < in.size(); at += chunk) {
    r.feed(in.subspan(at, std::min(chunk, in.size() - at)));
    while (auto f = r.next()) {
      check(n < want.size());
      check(f->header.command == want[n].header.command && f->header.stream_id == want[n].header.stream_id &&
            f->header.length == want[n].header.length && f->payload == want[n].payload);
      ++n;
    }
  }
  check(n == want.size());
  check(r.buffered() == in.size() - walked);
  return 0;
}
