// h2mux sessions: one HTTP/2 connection on the sing-mux carrier, every
// multiplexed stream one request stream. The client opens a CONNECT per
// stream (only `:method` and `:authority`) and takes a 200 alone; the
// server answers every request with 200 at once and hands the stream on.
//
// Both ends announce 8 MiB windows and a 32 KiB frame: the protocol's
// 64 KiB default window would hold a stream to 64 KiB per round trip. They
// also announce at most 1,024 streams at once, which bounds what a peer can
// park with a server that does not accept (and the closed streams HTTP/2
// keeps for priorities); a peer's further opens wait for a slot.
#pragma once

#include <memory>

#include "h2/connection.hpp"
#include "mux/session.hpp"

namespace vexa::mux::h2mux {

inline constexpr std::uint32_t kWindow = 8 * 1024 * 1024;
inline constexpr std::uint32_t kMaxFrame = 32 * 1024;
inline constexpr std::uint32_t kMaxStreams = 1024;

// "singmux h2 handshake: ..." when our preface cannot be written.
io::Task<base::Result<std::shared_ptr<MuxClientSession>>> client(io::StreamConnPtr carrier);

// Completes once our SETTINGS are written, as the carrier's deadlines
// allow; the peer's preface is checked by the connection afterwards, and a
// bad one ends the session. The connection never waits for accept():
// streams the peer opened queue in it.
io::Task<base::Result<std::shared_ptr<MuxServerSession>>> server(io::StreamConnPtr carrier);

}  // namespace vexa::mux::h2mux
