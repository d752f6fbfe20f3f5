// Fuzz target of the DNS message codec: any bytes decode or fail cleanly,
// and whatever decodes re-encodes into a message that decodes to the same
// value (names escaped and unescaped, rdata names expanded, compression
// pointers written only where they are legal).
#include <cstdint>
#include <cstdlib>

#include "dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::dns;
  const auto m = decode_message({data, size});
  if (!m) return 0;
  const auto wire = encode_message(*m);
  if (!wire) std::abort();
  const auto again = decode_message(*wire);
  if (!again || !(*again == *m)) std::abort();
  (void)find_edns(*m);
  for (const auto& r : m->answers) {
    (void)record_ip(r);
    (void)record_target(r);
  }
  return 0;
}
