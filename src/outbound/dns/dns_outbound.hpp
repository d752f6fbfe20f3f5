// The outbound of `type: dns`: never leaves the process. Every stream dialled
// through it carries length-prefixed DNS messages and every packet one DNS
// message; both are answered by the process-wide DNS relay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "dns/tun_relay.hpp"
#include "outbound/conn.hpp"
#include "outbound/dns/option.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"

namespace vexa::outbound::dns {

// Answers one DNS query in wire form; `limit` is the largest answer the
// caller can carry (0 from streams, 2048 from packets).
class DnsRelay {
 public:
  virtual ~DnsRelay() = default;
  virtual io::Task<OutboundResult<base::Bytes>> exchange(base::Bytes query, std::uint32_t limit) = 0;
};

using DnsRelayPtr = std::shared_ptr<DnsRelay>;

// The process-wide relay slot; empty while DNS is off.
void set_global_dns_relay(DnsRelayPtr relay);
DnsRelayPtr global_dns_relay();

// The relay over the DNS handler chain: `serve` reaches the handler
// published last. A stream's answer (limit 0) is held to what one TCP frame
// carries.
class HandlerDnsRelay final : public DnsRelay {
 public:
  static constexpr std::uint32_t kStreamLimit = 65535;
  HandlerDnsRelay(vexa::dns::RelayServe serve, io::RuntimePtr runtime)
      : serve_(std::move(serve)), runtime_(std::move(runtime)) {}
  io::Task<OutboundResult<base::Bytes>> exchange(base::Bytes query, std::uint32_t limit) override;

 private:
  vexa::dns::RelayServe serve_;
  io::RuntimePtr runtime_;
};

class DnsOutbound final : public LeafAdapter {
 public:
  static constexpr std::uint32_t kPacketLimit = 2048;
  // Packet queries being answered at once per packet connection; more are
  // dropped.
  static constexpr int kMaxPacketQueries = 64;

  // Takes the relay from the slot: fails with "dns: local DNS resolver not
  // configured (set_global_dns_relay) [L-DNS-OUTBOUND-RELAY-WIRE-UP]" when it
  // is empty.
  static base::Result<std::shared_ptr<DnsOutbound>> create(AdapterBase base, std::string dialer_proxy);

  DnsOutbound(AdapterBase base, DnsRelayPtr relay, std::string dialer_proxy);

  ProxyInfo proxy_info() const override;
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

 private:
  DnsRelayPtr relay_;
  std::string dialer_proxy_;
};

// Answered by the process's DNS relay, which the apply installs first; none
// installed refuses the entry.
base::Result<OutboundAdapterPtr> build_dns(DnsOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::dns
