// Fuzz target of the TrustTunnel datagram reader: frames taken one after
// another from any bytes, as the packet connection reads them. A head
// either gives a payload no longer than one datagram, whose source is IPv4
// exactly when the address rule says so, or is refused with the reader's
// own text.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/wire.hpp"
#include "fuzz_check.hpp"
#include "proto/trusttunnel/udp_frame.hpp"

namespace tt = vexa::proto::trusttunnel;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConstByteSpan in(data, size);
  while (in.size() >= tt::kRecvHeader) {
    const std::uint32_t length = vexa::base::wire::load_be32(in);
    auto head = tt::decode_head(in.first(tt::kRecvHeader));
    if (!head) {
      check(length < tt::kMinLength || length > tt::kMaxLength);
      check(head.error().message() == "invalid udp length: " + std::to_string(length));
      return 0;
    }
    check(head->payload_length == length - tt::kMinLength);
    check(head->payload_length <= 65535);
    const auto src = in.subspan(4, 16);
    const bool zero12 = std::all_of(src.begin(), src.begin() + 12, [](std::uint8_t b) { return b == 0; });
    const bool one = src[12] == 0 && src[13] == 0 && src[14] == 0 && src[15] == 1;
    check(head->source.ip.has_value() && head->source.ip->is_v4() == (zero12 && !one));
    check(head->source.port == vexa::base::wire::load_be16(in.subspan(20)));
    if (in.size() - tt::kRecvHeader < head->payload_length) return 0;  // a cut frame: the stream's Eof
    in = in.subspan(tt::kRecvHeader + head->payload_length);
  }
  check(!tt::decode_head(in).has_value());
  return 0;
}
