// The ShadowsocksR outbound, of the ssr and vexa entries: each dial stacks
// the obfuscation plugin, the stream cipher and the protocol plugin on a
// TCP connection to the server, each UDP session the datagram cipher and
// the protocol's packet layer on a socket to its resolved address. Every
// dial and session gets fresh plugins and a fresh IV.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "outbound/conn.hpp"
#include "outbound/leaf.hpp"
#include "outbound/ssr/construct.hpp"
#include "proto/ssr/protocol.hpp"

namespace vexa::outbound::ssr {

class ShadowsocksROutbound final : public LeafAdapter {
 public:
  // `settings` has passed prepare_ssr (its plugin names are known) and
  // carries its random source and clock.
  explicit ShadowsocksROutbound(SsrSettings settings);

  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

  // The ids the next TCP dial tells its protocol plugin: the client id and
  // a connection id one above the last, both drawn afresh at the start and
  // whenever the connection id has passed 0xFF000000.
  std::pair<std::array<std::uint8_t, 4>, std::uint32_t> next_connection_ids();

 private:
  base::Result<proto::ssr::ProtocolPtr> new_protocol_plugin() const;

  SsrSettings s_;
  std::mutex ids_mutex_;
  std::array<std::uint8_t, 4> client_id_{};
  std::uint32_t connection_id_ = 0;
};

}  // namespace vexa::outbound::ssr
