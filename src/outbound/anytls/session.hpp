// AnyTlsSession: the client end of one AnyTLS carrier, a TLS connection on
// which the prologue has been written, carrying any number of streams as
// frames. Its first writes are held back until the first stream's data and
// then padded packet by packet (proto/anytls/packet_writer.hpp).
//
// One receive task reads the carrier and dispatches frames; writes from any
// task go out whole, one at a time, under the session's write lock, on the
// receive task's executor (the carrier belongs to that thread). A
// stream's unread data is bounded: while 256 KiB wait unread in one stream
// the receive task stops reading the carrier. A stream read on that
// executor too, finding nothing queued, takes a Push payload from the
// carrier itself, straight into the reader's buffer; the receive task
// waits until it has been read (or the stream has ended).
//
// Ending the session (a read or write error, an Alert, a SynAck that never
// came on a v2 server, close()) ends every stream with Closed and closes the
// carrier. A released stream closes with Fin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "proto/anytls/anytls.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::anytls {

class AnyTlsSession : public std::enable_shared_from_this<AnyTlsSession> {
 public:
  struct Parts {
    io::StreamConnPtr conn;  // prologue already written
    io::RuntimePtr runtime;
    rt::RuntimeRandPtr rand;
    std::shared_ptr<proto::anytls::PaddingHolder> padding;
    std::string settings;  // the client's Settings text, sent with the first packet
  };

  // A session whose receive task runs on `ex`.
  static std::shared_ptr<AnyTlsSession> start(Parts parts, const io::asio::any_io_executor& ex);
  ~AnyTlsSession();

  // A new stream: its Syn is written (or, for the first, held back with the
  // settings until the stream's first write).
  io::Task<base::Result<io::StreamConnPtr>> open_stream();

  // A new stream whose Syn leaves in one packet with the stream's first
  // bytes (`first`, not empty; for the first stream the settings lead
  // them): one write in all, so that a caller on another worker than the
  // session's goes there once. `write_failed` tells a failed write (the
  // session then ends) from a session found closed.
  struct Opened {
    base::Result<io::StreamConnPtr> stream;
    bool write_failed = false;
  };
  io::Task<Opened> open_stream(base::ConstByteSpan first);

  // Ends the session; idempotent.
  void close();
  bool is_closed() const;

  // Called once when the session ends.
  void set_close_hook(std::function<void()> hook);
  // Called once when the stream opened last ends (replaced at each open).
  void set_idle_hook(std::function<void()> hook);

  std::uint8_t peer_version() const;
  // The worker whose loop reads and writes the carrier.
  const io::asio::any_io_executor& executor() const;

  struct Shared;
  explicit AnyTlsSession(std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vexa::outbound::anytls
