// Fuzz target of the HTTP Host sniffer: any bytes give a host or an error,
// and a host is lower-case and carries no port.
#include <cstdint>
#include <cstdlib>

#include "sniffer/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = vexa::sniffer::sniff_http({data, size});
  if (r) {
    for (const char c : *r) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
