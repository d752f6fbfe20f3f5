// Fuzz target of the Trojan UDP frame reader: frames decoded one after
// another from any bytes, as a server's stream brings them. A head taken
// lies within the input, framing its source and payload again gives
// exactly the bytes it took, no shorter prefix is taken, and a refusal is
// the reader's own text.
#include <algorithm>
#include <cstdint>

#include "fuzz_check.hpp"
#include "proto/socks/addr.hpp"
#include "proto/trojan/trojan.hpp"

namespace trojan = vexa::proto::trojan;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConstByteSpan in(data, size);
  while (!in.empty()) {
    auto got = trojan::decode_frame_head(in);
    if (!got) {
      check(got.error().message() == "parse addr error");
      return 0;
    }
    if (!*got) return 0;  // waits for more bytes
    const auto& head = **got;
    check(head.used <= in.size());
    if (in.size() - head.used < head.length) return 0;  // the payload is cut
    const auto payload = in.subspan(head.used, head.length);
    const auto addr = vexa::proto::socks::parse_addr_to_socks_addr(head.source);
    const auto frame = trojan::encode_udp_frame(addr, payload);
    // An IPv4-mapped IPv6 source comes back as IPv4.
    const bool mapped = in[0] == vexa::proto::socks::kAtypIpv6 && head.source.ip.is_v4();
    check(frame.size() == (mapped ? 7 + 4 : head.used) + head.length);
    if (!mapped) check(std::equal(addr.begin(), addr.end(), in.begin()));
    // The source may have come as an IPv4-mapped IPv6 address, and the CR LF
    // is not checked: compare past those.
    check(std::equal(frame.end() - static_cast<std::ptrdiff_t>(head.length) - 4,
                     frame.end() - static_cast<std::ptrdiff_t>(head.length) - 2,
                     in.begin() + static_cast<std::ptrdiff_t>(head.used) - 4));
    check(std::equal(payload.begin(), payload.end(), frame.end() - static_cast<std::ptrdiff_t>(head.length)));
    auto shorter = trojan::decode_frame_head(in.first(head.used - 1));
    check(shorter.has_value() && !shorter->has_value());
    in = in.subspan(head.used + head.length);
  }
  return 0;
}
