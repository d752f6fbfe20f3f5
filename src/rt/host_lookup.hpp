// The runtime's host lookup: "host:port" text to socket addresses.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"

namespace vexa::rt {

using LookupResult = std::expected<std::vector<base::SocketAddr>, base::IoError>;

// An IP literal with port ("1.2.3.4:80", "[::1]:80") is parsed at once;
// otherwise the text is split at its last ':' and the name resolved by the
// system resolver, in the order the system returns the addresses.
// Blocking; callers on a worker thread use lookup_host.
LookupResult lookup_host_blocking(std::string_view address);

// lookup_host_blocking on the runtime's blocking pool, so that a slow system
// resolver never holds a worker thread (nor serialises other lookups, as a
// single resolver thread would).
io::Task<LookupResult> lookup_host(io::Spawner& spawner, std::string address);

}  // namespace vexa::rt
