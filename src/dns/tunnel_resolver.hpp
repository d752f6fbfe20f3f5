// The one-operation resolver through which a nameserver's dialer turns an
// upstream host name into an address: the DNS resolver behind the tunnel's
// own IpResolver hook (hosts first, then a lookup; none for no address).
#pragma once

#include <memory>

#include "io/slots.hpp"

namespace vexa::dns {

using TunnelDnsResolver = io::IpResolver;
using TunnelDnsResolverPtr = std::shared_ptr<TunnelDnsResolver>;

}  // namespace vexa::dns
