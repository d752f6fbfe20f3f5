/*
 * Builds the DNS outbound from an entry's record and passes on the error when create refuses.
 */
#include "outbound/dns/construct.hpp"

#include "outbound/configured_base.hpp"
#include "outbound/dns/dns_outbound.hpp"

namespace vexa::outbound::dns {

base::Result<OutboundAdapterPtr> build_dns(DnsOption option, const options::BuildContext& ctx) {
  // Copied before the call, because configured_base reads option.basic among the same call's
  // arguments.
  std::string dialer_proxy = option.basic.dialer_proxy;
  auto built = DnsOutbound::create(configured_base(AdapterType::Dns, option.basic, ctx, std::move(option.name), {}, true),
                                   std::move(dialer_proxy));
  if (!built) return base::fail(std::move(built.error()));
  return OutboundAdapterPtr(std::move(*built));
}

}  // namespace vexa::outbound::dns
