/*
 * Admits or refuses a flow by the tunnel status, read once per call.
 */
#include "tunnel/gates.hpp"

#include "tunnel/status.hpp"

namespace vexa::tunnel {

bool passes_status_gate(const constant::Metadata& md) {
  switch (tunnel_status()) {
    case TunnelStatus::Running: return true;
    case TunnelStatus::Inner: return md.type == constant::InboundType::Inner;
    case TunnelStatus::Suspend: return false;
  }
  // A value outside the enumerators counts as shut.
  return false;
}

}  // namespace vexa::tunnel
