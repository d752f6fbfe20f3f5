// The readiness of a packet connection whose datagrams ride one stream.
#pragma once

#include <optional>
#include <utility>

#include "io/conn.hpp"
#include "io/waker.hpp"
#include "outbound/conn.hpp"

namespace vexa::outbound {

// A datagram may be waiting once the stream beneath is readable; the
// datagram itself is always read by waiting (a frame may still be arriving),
// so try_read_packet takes none. wake_packet_waits, and the owner's close,
// end a wait early as a spurious readiness.
class StreamPacketReadiness : public PacketReadiness {
 public:
  std::optional<Result<std::pair<io::Buffer, SocksAddr>>> try_read_packet() override { return std::nullopt; }
  void wake_packet_waits() override { wake_->wake(); }

 protected:
  // The stream's own wait, cut short by a wake.
  io::Task<Result<>> wait_stream_readable(io::StreamConn& stream);

 private:
  io::WakerPtr wake_ = io::make_waker();
};

}  // namespace vexa::outbound
