// The TrustTunnel outbound: every TCP connection one HTTP/2 CONNECT stream
// to its destination, every UDP association one CONNECT stream to the
// fixed authority "_udp2" carrying framed datagrams, all of them over the
// TLS carriers of one pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "h2/carrier_pool.hpp"
#include "outbound/conn.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/server_tls.hpp"
#include "outbound/trusttunnel/construct.hpp"

namespace vexa::outbound::trusttunnel {

// Opens one carrier: TCP to the server, TLS offering the entry's ALPN list
// (h2 among it), the HTTP/2 handshake ("trusttunnel h2 handshake: ..."),
// the connection's driver running from then on.
class TrustTunnelCarrierDialer final : public h2::CarrierDialer {
 public:
  TrustTunnelCarrierDialer(rt::DialerPtr dialer, std::string server, options::ServerTls tls)
      : dialer_(std::move(dialer)), server_(std::move(server)), tls_(std::move(tls)) {}

  io::Task<Result<std::shared_ptr<h2::Carrier>>> dial() override;

 private:
  rt::DialerPtr dialer_;
  std::string server_;
  options::ServerTls tls_;
};

// The request head of one stream: CONNECT to `authority`, the two fields
// the server checks, nothing else.
std::vector<h2::Field> connect_head(const std::string& authority, const std::string& user_agent,
                                    const std::string& authorization);

class TrustTunnelOutbound final : public LeafAdapter {
 public:
  TrustTunnelOutbound(AdapterBase base, TrustTunnelSettings settings, std::shared_ptr<h2::CarrierPool> pool)
      : LeafAdapter(std::move(base)), settings_(std::move(settings)), pool_(std::move(pool)) {}

  bool support_uot() const override { return true; }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

  const h2::CarrierPool& pool() const { return *pool_; }

 private:
  TrustTunnelSettings settings_;
  std::shared_ptr<h2::CarrierPool> pool_;
};

// The outbound of checked settings, its TLS client built once.
base::Result<OutboundAdapterPtr> make_trusttunnel(TrustTunnelSettings settings, const options::BuildContext& ctx);

}  // namespace vexa::outbound::trusttunnel
