/*
 * Takes REALITY first, so if both blocks are bad the caller gets the REALITY error. A block not
 * written leaves its field empty. Both fields can come back set, because choosing between them is
 * left to assemble_outbound_tls.
 */
#include "outbound/options/tls_blocks.hpp"

#include <utility>

namespace vexa::outbound::options {

base::Result<TlsBlocks> resolve_tls_blocks(const std::optional<RealityOptionsDto>& reality,
                                           const std::optional<EchOptionsDto>& ech) {
  TlsBlocks out;
  if (reality) {
    auto resolved = resolve_reality_options(*reality);
    if (!resolved) return base::fail(std::move(resolved.error()));
    out.reality = std::move(*resolved);
  }
  if (ech) {
    auto resolved = resolve_ech_config(*ech);
    if (!resolved) return base::fail(std::move(resolved.error()));
    out.ech_config = std::move(*resolved);
  }
  return out;
}

}  // namespace vexa::outbound::options
