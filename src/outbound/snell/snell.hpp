// The Snell outbound: each TCP request a SnellConn to the server (over the
// simple-obfs disguise when configured), the request header its first
// chunk; version 2 borrows its streams from the entry's pool, versions 1
// and 3 dial one per request. Version 3 carries UDP conversations, each on
// a stream of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/unix_time.hpp"
#include "outbound/leaf.hpp"
#include "outbound/snell/pool.hpp"
#include "outbound/snell/snell_conn.hpp"
#include "proto/shadowsocks/simple_obfs.hpp"
#include "proto/snell/chunk_codec.hpp"
#include "rt/dialer.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::snell {

// What a fresh stream to the server is made from.
struct SnellStreamSource {
  rt::DialerPtr dialer = {};
  std::string addr = {};  // "host:port"
  std::optional<proto::shadowsocks::ObfsSettings> obfs = {};
  std::uint16_t port = 0;  // the server's, for the disguise's Host
  proto::snell::PskPtr psk = {};
  std::uint8_t version = 1;
  rt::RuntimeRandPtr rand = {};  // salts and the disguise
  std::shared_ptr<const base::WallClock> clock = {};
};

// A connected, disguised stream with its salt drawn; nothing sent yet. The
// dial's error as it is.
io::Task<base::Result<std::unique_ptr<SnellConn>>> dial_snell_stream(const SnellStreamSource& source,
                                                                     proto::snell::ChunkUse use);

// The pool's factory over `source`: its failures "snell factory
// dial_context: <cause>".
SnellPool::Factory pool_factory(std::shared_ptr<const SnellStreamSource> source);

class SnellOutbound final : public LeafAdapter {
 public:
  // `pool`: none for a version whose streams carry one request.
  SnellOutbound(AdapterBase base, std::shared_ptr<const SnellStreamSource> source, std::shared_ptr<SnellPool> pool)
      : LeafAdapter(std::move(base)), source_(std::move(source)), pool_(std::move(pool)) {}

  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  // "unsupport UDP version" below version 3; the server's reply is read with
  // the first datagram.
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

  const std::shared_ptr<SnellPool>& pool() const { return pool_; }

 private:
  std::shared_ptr<const SnellStreamSource> source_;
  std::shared_ptr<SnellPool> pool_;
};

}  // namespace vexa::outbound::snell
