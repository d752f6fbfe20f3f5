// HTTP/2 connections as streams of requests: the layer every carrier that
// rides HTTP/2 shares (DNS over HTTPS, gun, h2, TrustTunnel, XHTTP).
//
// One driver task per connection is the only code that enters nghttp2: it
// feeds it what a reader task brought in, carries out what the connection's
// and streams' handles asked for, and writes out what nghttp2 queued. The
// handles may live on any thread; they only change shared books under the
// connection's lock and wake the driver, and they wait on wakers of their
// own, so every wait may be abandoned at any point without leaving the
// books half-changed.
//
// Flow control is manual in the receive direction: a DATA chunk taken with
// next_chunk() keeps its share of the windows until release() gives it
// back, so a peer is held back by the windows while nobody reads. In the
// send direction a stream takes only as much as the peer's windows allow
// (wait_capacity, then send_data); nghttp2 pulls the queued bytes through
// a data provider that defers while the queue is empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "h2/session.hpp"
#include "io/conn.hpp"
#include "io/parked_readable.hpp"

namespace vexa::h2 {

using base::Result;

// What we announce at the handshake; zero leaves the protocol's default.
struct Settings {
  std::uint32_t stream_window = 0;      // initial window of every stream
  std::uint32_t connection_window = 0;  // the connection's receive window
  std::uint32_t max_concurrent_streams = 0;
  std::uint32_t max_frame_size = 0;  // the largest frame we take
  // The largest DATA frame we send, within what the peer takes.
  std::uint32_t send_frame_size = 0;
};

// A received head: the status of a response (0 on a request) and every
// field as it came, pseudo-header fields included.
struct Head {
  int status = 0;
  std::vector<Field> fields;
  // The value of the first field named `name`, or null.
  const std::string* find(std::string_view name) const;
};

// The largest DATA frame the carriers take from a peer: a frame is one
// chunk for a reader, so a peer that sends 64 KiB frames costs a quarter
// of the default's hand-offs.
inline constexpr std::uint32_t kCarrierFrameSize = 64 * 1024;

using Chunk = std::vector<std::uint8_t>;

class Core;
struct StreamState;

// One request stream. Dropping a handle gives back every window share it
// held and resets the stream (CANCEL), unless both sides have ended it:
// then what is queued still goes out.
class Stream final : public io::ParkedReadable {
 public:
  Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> state);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The head this stream arrived with (server side).
  const Head& request_head() const;
  // Client side: waits for the response head (informational heads are
  // skipped). Only the first call gets it.
  io::Task<Result<Head>> response();
  // The same, given up once `limit` has passed from this call: none then
  // (a later call may still take the head). One timer of the connection
  // serves every such wait.
  io::Task<Result<std::optional<Head>>> response_within(std::chrono::milliseconds limit);
  // Server side: sends the response head; the body stays open unless
  // `end_stream`.
  Result<> respond(std::vector<Field> head, bool end_stream);

  // Bytes send_data may take now: the peer's windows less what is queued,
  // and no more than 64 KiB queued in all; none while the connection's
  // writers have queued that much since the driver's last round.
  std::size_t capacity() const;
  // Waits until capacity() is above zero and gives it. Closed once the
  // stream can send no more (ended or closed).
  io::Task<Result<std::size_t>> wait_capacity();
  // Queues `bytes` (at most capacity()) as body; `end_stream` ends the body
  // after them. Completes at once: the driver hands them on.
  Result<> send_data(base::ConstByteSpan bytes, bool end_stream);
  // The same for the concatenation of `parts` (at most capacity() in all).
  Result<> send_parts(std::span<const base::ConstByteSpan> parts, bool end_stream);
  // Queues all of `parts` when the body is open and capacity() takes them
  // at once; false, with nothing queued, for the caller to wait instead,
  // and for parts lend_parts() would not copy.
  bool try_send_parts(std::span<const base::ConstByteSpan> parts, bool end_stream);
  // send_parts() for `parts` (at most capacity() in all) that need not be
  // copied: a large last part, on a connection over a kernel socket, is
  // framed straight from the caller's memory, and the call completes once
  // it is written (or, should the socket be full, copied behind what it
  // took). A wait abandoned copies what is not framed yet. Fails as
  // send_parts(), and as the stream does while it waits.
  io::Task<Result<>> lend_parts(std::span<const base::ConstByteSpan> parts, bool end_stream);
  // Queues each of `bufs` whole as body, its storage taken as it is
  // (nothing is copied), once capacity() is above zero: the queue may run
  // past its bound by these buffers. False, with nothing taken, while
  // capacity() is zero, for the caller to wait_capacity(); fails as
  // send_data().
  Result<bool> send_buffers(std::span<base::Buffer> bufs, bool end_stream);

  // The next DATA chunk, or none once the peer ended the body.
  io::Task<Result<std::optional<Chunk>>> next_chunk();
  // Up to out.size() body bytes into `out`, given back to the peer's
  // windows as they are taken (no release() for them); 0 once the peer
  // ended the body, or for an empty `out`. A reader that finds nothing
  // queued lends `out` to the driver, which puts the next DATA straight
  // into it; a read abandoned after that keeps those bytes for the next.
  // Fails as next_chunk() does.
  io::Task<Result<std::size_t>> read_body(base::ByteSpan out);
  // Completes once a reader would not wait: a response head not yet taken,
  // a DATA chunk, the body's end, a reset or a failure. Never fails: the
  // read that follows tells which.
  io::Task<Result<>> wait_readable();
  // Whether wait_readable() would complete now.
  bool readable_now() const;
  // wait_readable() with no coroutine frame: while it waits, it is one
  // small record on the stream's receive waker. The stream outlives it.
  void async_wait_readable(const boost::asio::any_io_executor& waiter, Done done) override;
  // The connection's driver's executor: the tasks a stream's user starts
  // for it may run there, for as long as the stream lives.
  const boost::asio::any_io_executor& executor() const;
  // The addresses of the transport under the stream's connection.
  std::optional<base::SocketAddr> local_addr() const;
  std::optional<base::SocketAddr> remote_addr() const;
  // Gives `n` received bytes back to the peer's windows.
  void release(std::size_t n);
  void reset(std::uint32_t code = NGHTTP2_CANCEL);
  // The body is of no interest: what is held and what comes goes back to
  // the peer's windows at once; next_chunk() then sees only the end, and
  // the stream keeps no room for readers' waits.
  void discard_body();
  // Our side reads no more: response() and next_chunk() then fail Closed,
  // those waiting too, and wait_readable() completes. Nothing goes to the
  // peer; what dropping the handle does is left to that.
  void end_reads();
  // end_reads() once `linger` has passed, then `then` on the connection's
  // driver (at once if the connection has ended, and when it ends
  // meanwhile). One timer of the connection serves every such wait; a
  // second call while one waits ends reads at once.
  void end_reads_after(std::chrono::milliseconds linger, std::move_only_function<void()> then);
  // Nobody will read this stream again (its user has let go of it): a
  // linger after close, waiting or still to come, is over as soon as the
  // stream is closed both ways, since nothing is left to get out then.
  void no_more_readers();
  // Nothing will take what this stream receives from now on (its user and
  // every reader are gone): what is kept goes, and what comes goes as it
  // comes, its share of the windows still held until the handle goes, as
  // when the bytes were kept. The room its waker kept for readers goes too.
  void drop_received();

 private:
  // Under the lock: `parts` behind the body, for the driver.
  void queue_body(std::span<const base::ConstByteSpan> parts, bool end_stream);

  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamState> state_;
};

using StreamPtr = std::unique_ptr<Stream>;

// A request stream opened with the start of its body.
struct Opened {
  StreamPtr stream;
  std::size_t queued = 0;  // bytes of the body queued behind the head
};

// Dropping the handle closes the connection; streams still held then fail.
class Connection {
 public:
  // Starts the driver on the calling task's executor over `stream` and
  // completes once our preface and SETTINGS are written. The failure text.
  static io::Task<Result<std::unique_ptr<Connection>>> handshake(Role role, io::StreamConnPtr stream,
                                                                 Settings settings = {});
  explicit Connection(std::shared_ptr<Core> core);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Client side: a new request stream with `head` (pseudo-header fields
  // first). The body stays open unless `end_stream`.
  Result<StreamPtr> request(std::vector<Field> head, bool end_stream);
  // The same with as much of `body` as a new stream may send at once
  // queued behind the head, so that both leave in one write. The body ends
  // after it when `end_stream` and all of it was queued; the caller sends
  // the rest.
  Result<Opened> open_request(std::vector<Field> head, base::ConstByteSpan body, bool end_stream);
  // Server side: the next stream the peer opened, with its head. Eof once
  // the connection has ended.
  io::Task<Result<StreamPtr>> accept();
  // Sends a PING and waits for its answer.
  io::Task<Result<>> ping();
  // Tells the peer no more streams are taken; open streams go on.
  void goaway(std::uint32_t code = NGHTTP2_NO_ERROR);
  // Ends the connection at once.
  void close();
  // Whether new streams may still start (no GOAWAY either way, not ended).
  bool usable() const;
  // Whether the driver has ended (the peer closed, it failed, or close()).
  bool ended() const;
  // Waits until the driver has ended; why it ended.
  io::Task<std::string> finished();
  // Streams opened and not yet closed.
  std::size_t open_streams() const;

  std::optional<base::SocketAddr> local_addr() const;
  std::optional<base::SocketAddr> remote_addr() const;

 private:
  std::shared_ptr<Core> core_;
};

using ConnectionPtr = std::unique_ptr<Connection>;

}  // namespace vexa::h2
