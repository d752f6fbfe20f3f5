// The TLS server-name sniffer, and the ClientHello reader it shares with the
// QUIC sniffer.
#pragma once

#include "sniffer/sniffer.hpp"

namespace vexa::sniffer {

// The server name of the ClientHello in the first TLS record of `data`.
// NeedMore with the record's full size when the record is cut short; only
// the first record is read.
SniffResult sniff_tls(ConstByteSpan data);

// The host_name of the server_name extension of one ClientHello handshake
// message, `m` starting at its 4-byte handshake header. The name is
// lower-cased (ASCII) so that it compares like the configured domains,
// which are lower-cased when they are read.
SniffResult parse_client_hello_sni(ConstByteSpan m);

class TlsSniffer final : public Sniffer {
 public:
  using Sniffer::Sniffer;
  NetworkKind network() const override { return NetworkKind::Tcp; }
  SniffResult sniff(ConstByteSpan data) const override { return sniff_tls(data); }
  std::string_view protocol() const override { return "tls"; }
};

}  // namespace vexa::sniffer
