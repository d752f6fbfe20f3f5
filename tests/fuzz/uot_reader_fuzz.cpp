// Fuzz target of the UDP-over-TCP reader: packets decoded one after
// another from any bytes. A packet taken lies within the input, framing
// its address and payload again gives exactly the bytes it took, no
// shorter prefix of it is taken, and a refusal is the reader's own text.
#include <cstdint>

#include "fuzz_check.hpp"
#include "proto/uot/uot.hpp"

namespace uot = vexa::proto::uot;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConstByteSpan in(data, size);
  while (!in.empty()) {
    auto got = uot::decode_packet(in);
    if (!got) {
      check(got.error().message() == "uot: unknown compact atyp");
      return 0;
    }
    if (!*got) return 0;  // waits for more bytes
    const auto& packet = **got;
    check(packet.used <= in.size());
    check(packet.payload.data() >= in.data() &&
          packet.payload.data() + packet.payload.size() <= in.data() + packet.used);
    auto compact = uot::compact_addr(packet.socks);
    check(compact.has_value());
    auto frame = uot::encode_packet(*compact, packet.payload);
    check(frame.has_value() && frame->size() == packet.used);
    check(std::equal(frame->begin(), frame->end(), in.begin()));
    auto shorter = uot::decode_packet(in.first(packet.used - 1));
    check(shorter.has_value() && !shorter->has_value());
    in = in.subspan(packet.used);
  }
  return 0;
}
