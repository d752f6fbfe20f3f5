// The two gates every TCP connection and every UDP session passes on its
// way into the tunnel: the tunnel status, and whether sniffing runs now.
#pragma once

#include "constant/metadata.hpp"
#include "sniffer/sniffer.hpp"

namespace vexa::tunnel {

// Running lets everything through, Inner only the tunnel's own INNER
// traffic, Suspend nothing.
bool passes_status_gate(const constant::Metadata& metadata);

// Sniffing runs when a hook is configured, the process-wide switch is on
// and the hook's own settings enable it. `Hook` is the TCP or the UDP hook.
template <class Hook>
bool sniffing_now(const Hook* hook) {
  return hook && sniffer::sniffing_enabled() && hook->is_enabled();
}

}  // namespace vexa::tunnel
