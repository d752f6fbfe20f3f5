// A `type: dns` entry's record turned into its outbound.
#pragma once

#include "base/error.hpp"
#include "outbound/dns/option.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"

namespace vexa::outbound::dns {

// Answered by the process's DNS relay, which the apply installs first; none
// installed refuses the entry.
base::Result<OutboundAdapterPtr> build_dns(DnsOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::dns
