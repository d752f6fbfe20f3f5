// The `type: anytls` outbound: every TCP connection is one stream of a
// pooled AnyTLS session whose first data is the destination; a UDP
// association is a stream to the UDP-over-TCP (version 2) marker carrying
// its datagrams.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "outbound/anytls/client.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/server_tls.hpp"
#include "proto/anytls/anytls.hpp"

namespace vexa::outbound::anytls {

// One carrier: TCP to the server, the TLS handshake, then the prologue
// padded by the current scheme's packet 0.
class TlsSessionDialer final : public SessionDialer {
 public:
  TlsSessionDialer(AdapterBase base, options::ServerTls tls, std::array<std::uint8_t, 32> password_sha256,
                   std::shared_ptr<proto::anytls::PaddingHolder> padding, rt::RuntimeRandPtr rand)
      : base_(std::move(base)),
        tls_(std::move(tls)),
        password_sha256_(password_sha256),
        padding_(std::move(padding)),
        rand_(std::move(rand)) {}

  io::Task<base::Result<io::StreamConnPtr>> dial() override;

 private:
  AdapterBase base_;
  options::ServerTls tls_;
  std::array<std::uint8_t, 32> password_sha256_;
  std::shared_ptr<proto::anytls::PaddingHolder> padding_;
  rt::RuntimeRandPtr rand_;
};

class AnyTlsOutbound final : public LeafAdapter {
 public:
  AnyTlsOutbound(AdapterBase base, std::shared_ptr<AnyTlsClient> client)
      : LeafAdapter(std::move(base)), client_(std::move(client)) {}
  ~AnyTlsOutbound() override;

  bool support_uot() const override { return true; }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  std::optional<io::asio::any_io_executor> dial_home() const override { return client_->next_home(); }
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

 private:
  std::shared_ptr<AnyTlsClient> client_;
};

}  // namespace vexa::outbound::anytls
