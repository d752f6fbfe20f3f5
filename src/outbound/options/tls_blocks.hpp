// The REALITY and ECH blocks of an entry whose stream runs over TLS,
// resolved in that order at the point of its constructor's checks where
// both are taken (VMess, Trojan).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "outbound/options/ech.hpp"
#include "outbound/options/reality.hpp"
#include "outbound/options/stream_network.hpp"
#include "outbound/options/tls_options.hpp"

namespace vexa::outbound::options {

struct TlsBlocks {
  std::optional<RealityOptions> reality = {};  // REALITY is in effect when set
  std::optional<base::Bytes> ech_config = {};
};

// Each block that is written goes through its own resolve step; the first
// refusal is returned unchanged.
base::Result<TlsBlocks> resolve_tls_blocks(const std::optional<RealityOptionsDto>& reality,
                                           const std::optional<EchOptionsDto>& ech);

// The TLS sequence's input from a record with the TLS keys of the stream
// protocols; the server name text and the carrier are the record's own
// business, and so is the WebSocket Host header (none here).
template <class Record>
OutboundTlsInput tls_input_of(const Record& o, std::string_view sni, StreamNetwork network, TlsBlocks blocks) {
  return OutboundTlsInput{
      .name = o.name,
      .server = o.server,
      .sni = sni,
      .ws_host = std::nullopt,
      .network = network,
      .alpn = o.alpn ? &*o.alpn : nullptr,
      .reality = std::move(blocks.reality),
      .ech_config = std::move(blocks.ech_config),
      .client_fingerprint = o.client_fingerprint,
      .certificate = o.certificate,
      .private_key = o.private_key,
      .fingerprint = o.fingerprint,
      .skip_cert_verify = o.skip_cert_verify,
  };
}

}  // namespace vexa::outbound::options
