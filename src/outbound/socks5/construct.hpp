// A `type: socks5` entry's record turned into its outbound.
#pragma once

#include "base/error.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"
#include "outbound/socks5/option.hpp"

namespace vexa::outbound::socks5 {

// UDP as the entry says. TLS to the proxy server is refused until the TLS
// client is built, after its checks.
base::Result<OutboundAdapterPtr> build_socks5(Socks5Option option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::socks5
