// The relay loop: the last stage of every proxied TCP connection, joining
// two stream connections both ways until each side has ended.
//
// Each direction copies in pooled 32 KiB chunks. When both of its
// connections are bare kernel sockets, it copies its first 64 KiB through
// one pooled buffer, read and written on the two sockets directly, and the
// rest with splice(2) through a pipe (through the buffer still when no pipe
// can be had). A direction whose source is idle holds neither a buffer nor
// a pipe, so a large number of quiet connections costs only their sockets.
//
// The end of one side travels on as a half-close of the other side when that
// side can shut its write direction alone, and as a close otherwise; a
// failure always closes the destination, which ends the opposite direction.
// A relay left half-closed lives on only while its other direction moves
// bytes: once that one has waited for its source (or, copying through
// buffers, for a chunk to go) for the idle limit, both sides are closed. A
// client that has gone would otherwise hold two descriptors for as long as
// its server stays silent. A half-closed relay is listed on its worker's
// sweep (relay/half_closed.hpp) until its second direction ends, with no
// timer of its own; the relay's copying pays two counter steps per wait.
//
// The splice path writes to sockets without MSG_NOSIGNAL (splice cannot take
// it), so the relay makes sure SIGPIPE is ignored when it first splices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "io/conn.hpp"

namespace vexa::relay {

// Hears the bytes a relay moves through its second connection (the
// outbound side, `b`): those read from it and those written to it, on the
// copy path and the splice path alike. Only reads and writes that succeed
// are counted. Called on the relay's executor, from both directions.
class TrafficObserver {
 public:
  virtual void uploaded(std::uint64_t n) = 0;    // written to b
  virtual void downloaded(std::uint64_t n) = 0;  // read from b

 protected:
  ~TrafficObserver() = default;
};

// How long a half-closed relay lives on without a byte in its other
// direction.
inline constexpr std::chrono::seconds kHalfClosedIdle{60};

struct RelayResults {
  base::Result<> a_to_b;
  base::Result<> b_to_a;
};

// Copies a to b and b to a concurrently on the caller's executor and
// completes once both directions have ended, with the outcome of each: an
// end of stream is success, anything else the first error of the direction
// (Timeout for one cut off after `half_closed_idle`). Both connections, and
// `observer` when given, must outlive the returned task.
io::Task<RelayResults> relay_streams(io::StreamConn& a, io::StreamConn& b, TrafficObserver* observer = nullptr,
                                     io::Duration half_closed_idle = kHalfClosedIdle);

// The two connections of a relay, owned by the relay: what becomes of them
// once it has ended is the destructor's business.
class RelayEnds {
 public:
  virtual ~RelayEnds() = default;
  virtual io::StreamConn& a() = 0;
  virtual io::StreamConn& b() = 0;
  virtual TrafficObserver* observer() { return nullptr; }
};
using RelayEndsPtr = std::unique_ptr<RelayEnds>;

// Awaits `opening`, then relays the ends it gives (none: nothing to relay)
// as relay_streams does and drops them. Everything happens in the relay's
// own task, whose frame is its first direction's: a connection relayed for
// hours keeps no frame of a caller that only waits for it.
io::Task<> relay_opened(io::Task<RelayEndsPtr> opening, io::Duration half_closed_idle = kHalfClosedIdle);

}  // namespace vexa::relay
