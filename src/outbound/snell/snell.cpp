#include "outbound/snell/snell.hpp"

#include "outbound/conn.hpp"
#include "outbound/snell/packet_conn.hpp"
#include "proto/snell/head.hpp"
#include "stream/simple_obfs.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::snell {

namespace {

using proto::snell::ChunkUse;

io::Task<base::Result<SnellConnPtr>> pooled_stream(std::shared_ptr<const SnellStreamSource> source) {
  auto conn = co_await dial_snell_stream(*source, ChunkUse::Requests);
  if (!conn) {
    co_return base::fail(base::BaseError::message("snell factory dial_context: " + conn.error().message()));
  }
  // Made shared because a pooled stream passes between the idle queue and one loan after another.
  co_return SnellConnPtr(std::move(*conn));
}

}  // namespace

// The source is held by reference across the awaits, so the caller must keep it alive until the
// task ends.
io::Task<base::Result<std::unique_ptr<SnellConn>>> dial_snell_stream(const SnellStreamSource& source, ChunkUse use) {
  auto carrier = co_await dial_server_through(*source.dialer, source.addr, nullptr);
  if (!carrier) co_return base::fail(std::move(carrier.error()));
  io::StreamConnPtr stream = std::move(*carrier);
  if (source.obfs)
    stream = stream::wrap_simple_obfs(std::move(stream), *source.obfs, source.port, *source.rand, *source.clock);
  proto::snell::Salt salt{};
  source.rand->fill_bytes(salt);
  co_return std::make_unique<SnellConn>(std::move(stream), source.psk, source.version, salt, use);
}

// Each call copies the pointer into the coroutine's parameter, so a running dial keeps the source
// alive without the lambda.
SnellPool::Factory pool_factory(std::shared_ptr<const SnellStreamSource> source) {
  return [source = std::move(source)] { return pooled_stream(source); };
}

io::Task<OutboundResult<OutboundConnPtr>> SnellOutbound::dial_context(Metadata metadata) {
  const std::string host = metadata.to_string();
  const std::uint16_t port = metadata.destination_port;
  if (pool_) {
    auto conn = co_await pool_->get();
    if (!conn) co_return outbound_fail(std::move(conn.error()));
    // A stream whose request did not go out whole is of no further use.
    if (auto sent = co_await write_header(**conn, host, port); !sent) {
      (void)(*conn)->close();
      co_return outbound_fail(std::move(sent.error()));
    }
    // The loan holds its own pointer to the pool, so its close can still return the stream once
    // this outbound is gone.
    co_return ChainedConn::create(std::make_unique<SnellPooledConn>(std::move(*conn), pool_), *this, base_.runtime);
  }
  auto conn = co_await dial_snell_stream(*source_, ChunkUse::OneRequest);
  if (!conn) co_return outbound_fail(std::move(conn.error()));
  // On failure the stream is destroyed with its unique_ptr, as nothing else owns it yet.
  if (auto sent = co_await write_header(**conn, host, port); !sent) co_return outbound_fail(std::move(sent.error()));
  co_return ChainedConn::create(std::move(*conn), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> SnellOutbound::listen_packet_context(Metadata) {
  auto conn = co_await dial_snell_stream(*source_, ChunkUse::Conversation);
  if (!conn) co_return outbound_fail(std::move(conn.error()));
  // prepare_snell refuses a version without UDP only if the entry sets udp; this check refuses it
  // whatever that flag said.
  const auto traits = proto::snell::version_traits(source_->version);
  if (!traits || !traits->udp) co_return outbound_fail(base::BaseError::message("unsupport UDP version"));
  const base::Bytes request = proto::snell::udp_request_header();
  // Sent before the stream is wrapped, since SnellPacketConn writes datagram frames only and does
  // not send the request itself.
  if (auto sent = co_await stream::write_all(**conn, request); !sent) co_return outbound_fail(std::move(sent.error()));
  auto packets = std::make_shared<SnellPacketConn>(std::move(*conn));
  co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
}

}  // namespace vexa::outbound::snell
