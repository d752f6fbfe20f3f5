// Destination pre-handling shared by the TCP path, the UDP shard workers and
// the UDP packet sender: normalise the destination of a connection's
// metadata and give fake-IP / redir-host addresses their host names back.
#pragma once

#include <optional>

#include "base/ip.hpp"
#include "constant/metadata.hpp"
#include "io/slots.hpp"

namespace vexa::tunnel {

class HostsLookup;

// An IPv4-mapped destination becomes plain IPv4; a host text that is a whole
// IPv4 or IPv6 address (no brackets, no port) moves into the destination
// address and the host is emptied.
void unmap_metadata_addrs(constant::Metadata& md);

// With no host but an address: asks the mapping for the address's host. A
// fake address whose host is no longer known is returned (the caller
// decides: the TCP path tries to recover it by sniffing, UDP drops the
// packet); the metadata is then unchanged. Otherwise the host (or its hosts
// alias) is filled in and none is returned. Never fails.
std::optional<base::IpAddr> prepare_destination(constant::Metadata& md, const io::DnsEnhancer& dns,
                                                const HostsLookup& hosts);

}  // namespace vexa::tunnel
