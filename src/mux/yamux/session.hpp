// YamuxSession: many byte streams over one carrier with yamux framing and
// per-stream flow control. The client numbers its streams 1, 3, 5, ...,
// the server 2, 4, 6, ....
//
// Three tasks run each session on the strand it was started on: a reader
// (the only one reading the carrier), a writer (the only one writing it;
// ping answers and keepalive pings overtake queued data) and a keepalive
// that pings every 30 s and measures the round trip the receive windows
// grow by.
//
// Bounds: 256 opens may wait for the peer's ACK (the next waits up to 5 s,
// then fails with "i/o timeout"), 1,000 peer-opened streams may be live
// and 256 may wait for accept (beyond either, RST), and a session's
// streams together grow their receive windows by at most 32 MiB beyond the
// initial 256 KiB each. Releasing a stream's last handle closes it (FIN).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "mux/plain_session.hpp"

namespace vexa::mux::yamux {

struct YamuxConfig {
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
};

class YamuxSession final : public PlainMuxSession<YamuxSession, YamuxConfig> {
 public:
  struct Shared;

  explicit YamuxSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~YamuxSession() override;

  io::Task<base::Result<io::StreamConnPtr>> open_plain();
  io::Task<std::optional<io::StreamConnPtr>> accept() override;
  bool is_closed() const override;
  void close() override;
  // The last measured round trip; zero before the first answer.
  std::chrono::nanoseconds rtt() const;

 private:
  friend class PlainMuxSession<YamuxSession, YamuxConfig>;
  static std::shared_ptr<YamuxSession> start(io::StreamConnPtr carrier, const io::asio::any_io_executor& ex,
                                             io::RuntimePtr runtime, YamuxConfig config, bool client);
  std::shared_ptr<Shared> shared_;
};

}  // namespace vexa::mux::yamux
