// Fuzz target of the TLS server-name sniffer: any bytes give a name or an
// error; NeedMore always asks for more than was given, and the ClientHello
// reader is also run on the raw bytes as the QUIC path feeds it.
#include <cstdint>
#include <cstdlib>

#include "sniffer/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexa::sniffer::SniffErrorKind;
  const auto r = vexa::sniffer::sniff_tls({data, size});
  if (!r && r.error().kind == SniffErrorKind::NeedMore && r.error().total <= size) std::abort();
  (void)vexa::sniffer::parse_client_hello_sni({data, size});
  return 0;
}
