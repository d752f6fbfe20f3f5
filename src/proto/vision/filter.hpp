// The verdict about the traffic a Vision connection carries: whether it is
// TLS, whether the inner server answered with TLS 1.2 or later, and whether
// its ServerHello picked TLS 1.3 with a suite whose records may be copied
// raw. Fed with the first packets of both directions until a verdict is
// reached; afterwards it only answers.
#pragma once

#include <cstdint>

#include "base/buffer.hpp"

namespace vexa::proto::vision {

struct FilterState {
  // Packets of both directions together still to look at; 0 once decided.
  std::int32_t packets_left = 8;
  // The suite the inner ServerHello selected, when it could be read.
  std::uint16_t cipher = 0;
  // Bytes of the inner ServerHello record (header included) not scanned yet.
  std::uint16_t server_hello_left = 0;
  bool is_tls = false;
  bool is_tls12_plus = false;
  bool direct_ok = false;

  bool done() const { return packets_left <= 0; }
};

// Looks at one packet and updates `state`; never reads outside `packet`.
void filter_tls(FilterState& state, base::ConstByteSpan packet);

}  // namespace vexa::proto::vision
