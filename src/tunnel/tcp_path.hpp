// The road of one accepted TCP connection through the tunnel: destination
// pre-handling, sniffing and host recovery, rule match, the dial schedule,
// tracking and the relay. Every failure closes the client and ends the task
// silently; nothing is logged and nothing is sent to the client.
#pragma once

#include <memory>

#include "constant/metadata.hpp"
#include "io/conn.hpp"
#include "tunnel/engine.hpp"

namespace vexa::tunnel {

// The body of the detached task handle_tcp spawns. `sniffer` may be null
// (no sniffing configured). The task keeps its own copy of the metadata and
// references to the parts and the sniffer.
io::Task<> tcp_connection_task(io::StreamConnPtr conn, const constant::Metadata& metadata,
                               const std::shared_ptr<const EngineParts>& parts,
                               const std::shared_ptr<sniffer::TcpSniffHook>& sniffer);

}  // namespace vexa::tunnel
