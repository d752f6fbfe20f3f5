// The recovery sniff: when a connection's destination is a fake address that
// no DNS mapping knows, the TCP path asks the client's first bytes for the
// host (TLS server name, then HTTP Host, on any port) for up to 2 seconds.
#pragma once

#include <chrono>

#include "sniffer/dispatcher.hpp"

namespace vexa::sniffer {

inline constexpr std::chrono::seconds kRecoveryLimit{2};

// The built-in dispatcher behind recover_host: TLS then HTTP on ports
// 1-65535, overriding the destination, with no lists and no flags. Built on
// first use and kept for the life of the process.
const SnifferDispatcherPtr& recovery_sniffer();

// Sniffed: host and sniffHost set, destination IP cleared, dnsMode normal.
// ClientClosed: the client sent nothing in time (or ended) and was closed.
// Unchanged: no acceptable host within the limit. The sniff that loses the
// race against the limit is cancelled, not left running.
io::Task<SniffOutcome> recover_host(io::RuntimePtr runtime, io::BufferedConn& conn, constant::Metadata& metadata);

}  // namespace vexa::sniffer
