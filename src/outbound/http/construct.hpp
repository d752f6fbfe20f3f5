// A `type: http` entry's record turned into its outbound.
#pragma once

#include "base/error.hpp"
#include "outbound/http/option.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"

namespace vexa::outbound::http {

// HTTP never offers UDP. TLS to the proxy server, with its client
// certificate and pin, is refused until the TLS client is built, after its
// checks; without `tls` those keys are not looked at.
base::Result<OutboundAdapterPtr> build_http(HttpOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::http
