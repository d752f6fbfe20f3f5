// Fuzz target of the QUIC Initial reader. Random packets almost never pass
// the AEAD, so half of the inputs are sealed as the frames of a valid
// Initial first, which takes the fuzzer into the frame and CRYPTO stream
// code. Inputs may hold several packets, each after a 2-byte length.
#include <cstdint>
#include <cstdlib>

#include "../sniffer/quic_seal.hpp"
#include "sniffer/quic_initial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexa::sniffer::QuicClientHelloReader;
  if (size == 0) return 0;
  const bool seal = (data[0] & 1) != 0;
  const vexa::base::Bytes dcid = {1, 2, 3, 4, 5, 6, 7, 8};
  QuicClientHelloReader reader;
  std::size_t pos = 1;
  while (pos < size) {
    std::size_t len = size - pos;
    if (size - pos >= 2) {
      len = std::min<std::size_t>((std::size_t{data[pos]} << 8 | data[pos + 1]), size - pos - 2);
      pos += 2;
    }
    // An exact-size copy, so that a read past the packet is caught.
    const vexa::base::Bytes piece(data + pos, data + pos + len);
    pos += len;
    const auto packet = seal ? vexa::sniffer::test::seal_initial(dcid, piece) : piece;
    const auto step = reader.feed(packet);
    if (step == QuicClientHelloReader::Step::Found && !reader.host()) std::abort();
    if (step != QuicClientHelloReader::Step::Continue) break;
  }
  return 0;
}
