/*
 * Dials the carriers that sessions run on, and turns connection requests into streams of the pool.
 * TCP and UDP both go through the client's open_stream and differ in the first bytes they send:
 * the destination itself for TCP, a marker address for UDP. The client calls the dialer only when
 * it has no idle session.
 */
#include "outbound/anytls/outbound.hpp"

#include "outbound/conn.hpp"
#include "outbound/socks5/socks5.hpp"
#include "proto/uot/uot.hpp"
#include "stream/stream_io.hpp"
#include "stream/uot_packet_conn.hpp"

namespace vexa::outbound::anytls {

io::Task<base::Result<io::StreamConnPtr>> TlsSessionDialer::dial() {
  auto conn = co_await dial_server(base_, &tls_);
  if (!conn) co_return base::fail(base::BaseError::message(conn.error()->message()));
  const auto scheme = padding_->get();
  // Packet 0 is the prologue. Its first size becomes the padding length, and a scheme that gives
  // no sizes for it means no padding.
  const auto sizes = proto::anytls::record_sizes(*scheme, 0, *rand_);
  const auto prologue = proto::anytls::encode_prologue(password_sha256_, sizes.empty() ? 0 : sizes.front());
  auto written = co_await stream::write_all(**conn, prologue);
  if (!written) {
    (void)(*conn)->close();
    co_return base::fail(base::BaseError::message(base_.addr + " prologue write error: " + written.error().message()));
  }
  co_return std::move(*conn);
}

AnyTlsOutbound::~AnyTlsOutbound() {
  // Closes the pool only when this outbound holds the last reference; another holder keeps its
  // sessions running.
  if (client_.use_count() == 1) client_->close();
}

io::Task<OutboundResult<OutboundConnPtr>> AnyTlsOutbound::dial_context(Metadata metadata) {
  auto destination = socks5::socks_addr_from_metadata(metadata);
  if (!destination) co_return outbound_fail(std::move(destination.error()));
  auto stream = co_await client_->open_stream(base_.addr, std::move(*destination));
  if (!stream) co_return outbound_fail(std::move(stream.error()));
  co_return ChainedConn::create(std::move(*stream), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> AnyTlsOutbound::listen_packet_context(Metadata metadata) {
  const auto version = proto::uot::Version::V2;
  // The marker stands where a destination would, with port 0; the real target follows in the
  // request below.
  auto marker = base::SocksAddr::from_host_port(proto::uot::marker(version), 0).to_bytes();
  if (!marker) co_return outbound_fail(std::move(marker.error()));
  auto stream = co_await client_->open_stream(base_.addr, std::move(*marker));
  if (!stream) co_return outbound_fail(std::move(stream.error()));
  auto request = base::SocksAddr::from_host_port(metadata.to_string(), metadata.destination_port).to_bytes();
  // The stream is already open here, so it is closed before leaving; that ends it and lets its
  // session go back to the pool.
  if (!request) {
    (void)(*stream)->close();
    co_return outbound_fail(std::move(request.error()));
  }
  // The 2 must agree with the version whose marker opened the stream.
  auto packets = std::make_shared<stream::UotPacketConn>(io::SharedStreamConn(std::move(*stream)), std::move(*request),
                                                         std::uint8_t{2});
  co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
}

}  // namespace vexa::outbound::anytls
