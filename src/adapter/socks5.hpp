// The SOCKS5 outbound: a SOCKS version 5 client with optional
// username/password login. TCP through CONNECT; UDP is not offered yet.
#pragma once

#include <string>

#include "adapter/conn.hpp"
#include "adapter/leaf.hpp"
#include "proto/stream_io.hpp"

namespace vexa::adapter {

// The destination as SOCKS5 address bytes: the host name when the metadata
// has one (even beside an IP), else its IP; an error when the name is over
// 255 bytes or there is neither.
base::Result<base::Bytes> socks_addr_from_metadata(const Metadata& metadata);

class Socks5Outbound final : public LeafAdapter {
 public:
  // The base's udp flag is reported as configured; packet dials are
  // refused until the UDP association is built.
  Socks5Outbound(AdapterBase base, proto::socks5::Credentials credentials)
      : LeafAdapter(std::move(base)), credentials_(std::move(credentials)) {}

  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

  // The connection to the server, its failure "<addr> connect error: <cause>".
  io::Task<OutboundResult<io::StreamConnPtr>> connect_server();

 private:
  io::Task<OutboundResult<OutboundConnPtr>> dial_target(base::Result<base::Bytes> target);

  proto::socks5::Credentials credentials_;
};

}  // namespace vexa::adapter
