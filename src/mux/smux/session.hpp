// SmuxSession: many byte streams over one carrier with smux (version 1)
// frames. The client numbers its streams 3, 5, 7, ..., the server 2, 4, 6,
// ...; either side may open, the other accepts.
//
// The session's tasks run on the strand it was started on: one reader,
// the only one that reads the carrier, one writer that sends the queued
// frames (so a caller that gives up never leaves half a frame behind), and
// one that sends a NOP every keepalive interval, since peers drop sessions
// that stay silent. Streams may be used from any task. Over a kernel socket
// a stream's data goes into the socket from the writing task itself while
// no frame is queued, in one non-blocking call; what the socket does not
// take is queued ahead of everything else.
//
// Received data is charged to a session-wide budget of 4 MiB: once that
// much waits unread, the reader stops taking frames until streams read or
// close. Releasing a stream's last handle closes it (FIN) and gives its
// unread bytes back.
//
// Peer SYNs with this side's own id parity are ignored (they would collide
// with our next open). A client never accepts: peer-opened streams are
// answered with FIN at once instead of waiting in a queue nobody reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "mux/plain_session.hpp"

namespace vexa::mux::smux {

struct SmuxConfig {
  std::chrono::nanoseconds keepalive = std::chrono::seconds(10);
  // Where the stream-id counter starts; the role's own start (1 for a
  // client, 0 for a server) when absent.
  std::optional<std::uint32_t> id_counter;
};

class SmuxSession final : public PlainMuxSession<SmuxSession, SmuxConfig> {
 public:
  struct Shared;

  ~SmuxSession() override;

  // A plain stream.
  io::Task<base::Result<io::StreamConnPtr>> open_plain();
  io::Task<std::optional<io::StreamConnPtr>> accept() override;
  bool is_closed() const override;
  void close() override;

  explicit SmuxSession(std::shared_ptr<Shared> shared);

 private:
  friend class PlainMuxSession<SmuxSession, SmuxConfig>;
  static std::shared_ptr<SmuxSession> start(io::StreamConnPtr carrier, const io::asio::any_io_executor& ex,
                                            io::RuntimePtr runtime, SmuxConfig config, bool client);
  std::shared_ptr<Shared> shared_;
};

}  // namespace vexa::mux::smux
