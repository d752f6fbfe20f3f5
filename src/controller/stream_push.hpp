// How the live streams send: one whole JSON document per message, either
// as a WebSocket text frame or as one chunk of an endless chunked HTTP
// body, and the schedules that drive them (a fixed period, or the log
// broadcast).
//
// Every stream only writes. A client that has gone away is noticed when a
// send fails, and a send that cannot finish within kStreamSendStall ends
// the stream too, so a client that stops reading cannot hold a task and its
// socket for ever. Ending drops the socket without a close frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "controller/http.hpp"
#include "controller/logs_line.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "controller/logs_hub.hpp"

namespace vexa::controller {

inline constexpr std::chrono::seconds kStreamSendStall{30};

// One message as several streams send it: the document and its wire forms,
// each built on first use and then shared by every sink that sends it.
class SharedMessage {
 public:
  explicit SharedMessage(std::string document) : document_(std::move(document)) {}
  std::string_view document() const { return document_; }
  std::string_view ws_frame() const;
  std::string_view chunk() const;

 private:
  std::string document_;
  mutable std::once_flag ws_once_, chunk_once_;
  mutable std::string ws_frame_, chunk_;
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Sends one whole message and waits until it has been written.
  virtual io::Task<base::Result<>> send(std::string_view message) = 0;
  // The same for a message other streams send too; `message` stays alive
  // until the send ends.
  virtual io::Task<base::Result<>> send_shared(const SharedMessage& message) { return send(message.document()); }
};

// The sinks over a connection the HTTP server has handed over: each send
// is one whole write under the stall limit.
class ConnSink : public MessageSink {
 protected:
  explicit ConnSink(io::StreamConn& conn, io::Duration stall_limit) : conn_(conn), stall_limit_(stall_limit) {}
  io::Task<base::Result<>> write(std::string_view bytes);
  // The connection with the stall limit armed for the next writes.
  base::Result<io::StreamConn*> armed();

 private:
  io::StreamConn& conn_;
  io::Duration stall_limit_;
};

// Text frames, unmasked.
class WsTextSink final : public ConnSink {
 public:
  explicit WsTextSink(io::StreamConn& conn, io::Duration stall_limit = kStreamSendStall)
      : ConnSink(conn, stall_limit) {}
  io::Task<base::Result<>> send(std::string_view message) override;
  io::Task<base::Result<>> send_shared(const SharedMessage& message) override;
  // One message written in parts by `body` after its frame head.
  io::Task<base::Result<>> send_parted(const PartedBody& body);
};

// Chunks of a "transfer-encoding: chunked" body whose head has been sent.
class ChunkedSink final : public ConnSink {
 public:
  explicit ChunkedSink(io::StreamConn& conn, io::Duration stall_limit = kStreamSendStall)
      : ConnSink(conn, stall_limit) {}
  io::Task<base::Result<>> send(std::string_view message) override;
  io::Task<base::Result<>> send_shared(const SharedMessage& message) override;
  // The last chunk: the body ends.
  io::Task<base::Result<>> finish();
};

// The messages as they are, on a transport whose own frames delimit them
// (the DATA frames of an HTTP/2 response).
class BodySink final : public ConnSink {
 public:
  explicit BodySink(io::StreamConn& conn, io::Duration stall_limit = kStreamSendStall) : ConnSink(conn, stall_limit) {}
  io::Task<base::Result<>> send(std::string_view message) override;
};

// The bytes of one text frame carrying `message`.
std::string ws_text_frame(std::string_view message);
// The bytes of one chunk carrying `message` (non-empty: an empty chunk
// would end the body).
std::string http_chunk(std::string_view message);

// The tick that follows `tick` on a grid of `step`, passing over every
// tick already due at `now`: a run that overran costs the ticks it covered
// instead of a burst of catch-up messages. `step` > 0.
io::Duration next_tick(io::Duration tick, io::Duration step, io::Duration now);

// Builds and sends one message; false ends the stream.
using PushStep = std::function<io::Task<bool>()>;
// Runs `step` every `period` (> 0), the first at once when `immediate`,
// else one period in. Ticks keep to their grid; those that fell due while a
// step was still running are skipped (next_tick), so steps never start less
// than a period apart and a slow client or a large document does not turn
// into back-to-back work. Ends when a step fails.
io::Task<void> step_on_interval(io::Timer& timer, std::chrono::milliseconds period, bool immediate, PushStep step);

// Forwards the records `receiver` gets that pass `options`, one message
// each, until a send fails. A receiver that fell behind goes on with the
// oldest record still held; the loss is not reported.
io::Task<void> forward_logs(MessageSink& sink, LogReceiver receiver, LogStreamOptions options,
                            const base::WallClock& clock);

}  // namespace vexa::controller
