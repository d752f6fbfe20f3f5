#include "outbound/ss/ss.hpp"

namespace vexa::outbound::ss {

namespace {

namespace sscodec = proto::shadowsocks;

base::Bytes draw_salt(const SsCodecSource& source) {
  base::Bytes salt(source.keys->key_len());
  source.rand->fill_bytes(salt);
  return salt;
}

}  // namespace

base::SocksAddr ss_destination(const Metadata& metadata) {
  return base::SocksAddr::from_host_port(metadata.to_string(), metadata.destination_port);
}

base::Result<io::StreamConnPtr> wrap_ss_stream(io::StreamConnPtr transport, const base::SocksAddr& destination,
                                               const SsCodecSource& source) {
  auto address = destination.to_bytes();
  if (!address) return base::fail(std::move(address.error()));
  if (!source.keys->is_2022()) {
    auto codec = sscodec::AeadChunkCodec::create(source.keys, draw_salt(source), std::move(*address));
    if (!codec) return base::fail(sscodec::layer_error("ss-v1 conn", std::move(codec.error())));
    return std::make_unique<AeadStream>(std::move(transport), std::move(*codec));
  }
  base::Bytes salt = draw_salt(source);
  const auto padding = static_cast<std::size_t>(1 + source.rand->intn(sscodec::kRequestPaddingMax));
  const auto now = static_cast<std::uint64_t>(source.clock->unix_time_now());
  auto codec = sscodec::Ss2022Codec::create(source.keys, std::move(salt), std::move(*address), now, padding);
  if (!codec) return base::fail(sscodec::layer_error("ss2022 conn", std::move(codec.error())));
  return std::make_unique<Ss2022Stream>(std::move(transport), std::move(*codec));
}

io::Task<OutboundResult<OutboundConnPtr>> ShadowsocksOutbound::dial_context(Metadata metadata) {
  const base::SocksAddr destination = ss_destination(metadata);
  auto transport = co_await dial_server();
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto stream = wrap_ss_stream(std::move(*transport), destination, source_);
  if (!stream) co_return outbound_fail(std::move(stream.error()));
  co_return ChainedConn::create(std::move(*stream), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> ShadowsocksOutbound::listen_packet_context(Metadata) {
  co_return outbound_fail(base::BaseError::not_support());
}

}  // namespace vexa::outbound::ss
