// The connection interfaces every stream and packet connection implements.
//
// Kernel sockets, accepted and dialled connections, protocol wrappers,
// multiplexed streams and in-memory pairs all sit behind StreamConn or
// PacketConn; the tunnel, relays, inbounds and outbounds see nothing else.
//
// Conventions kept by every implementation:
//  - read_buffer appends to the buffer's free space; end of stream is Eof,
//    never a success that appended nothing. read reports end of stream as Eof
//    on kernel-backed connections and as 0 on the in-memory pair.
//  - write_buffer writes the whole data window and releases the buffer, on
//    failure too.
//  - Deadlines are optional durations from the moment of the call: absent
//    clears, zero has already passed. An operation samples its direction's
//    deadline when it starts and fails with Timeout only where it would wait.
//  - close marks the connection closed and wakes waiting operations (they
//    fail with Closed); it never blocks and may be called from any thread.
//
// Threading: an operation runs on the executor of the coroutine that awaits
// it. A connection is used by one strand at a time (one reader and one
// writer may interleave on that strand); helper tasks that touch a
// connection are spawned on its owner's strand. close() is the exception:
// it only flips state and posts wake-ups, so any thread may call it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/socks_addr.hpp"
#include "io/direction.hpp"

namespace vexa::io {

namespace asio = boost::asio;

using base::BaseError;
using base::Buffer;
using base::ByteSpan;
using base::ConstByteSpan;
using base::Result;
using base::SocketAddr;
using base::SocksAddr;
using Duration = std::chrono::nanoseconds;
using OptDuration = std::optional<Duration>;

template <class T = void>
using Task = asio::awaitable<T>;

class ParkedReadable;

class CloseWrite {
 public:
  virtual ~CloseWrite() = default;
  // Shuts the write direction down: the peer reads what was sent, then EOF.
  virtual Task<Result<>> close_write() = 0;
};

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual Result<> close() = 0;
  virtual std::optional<SocketAddr> local_addr() const = 0;
  virtual std::optional<SocketAddr> remote_addr() const = 0;
  virtual Result<> set_deadline(OptDuration d) = 0;
  virtual Result<> set_read_deadline(OptDuration d) = 0;
  virtual Result<> set_write_deadline(OptDuration d) = 0;
  // A view that can shut the write direction alone, or null.
  virtual CloseWrite* as_close_write() = 0;
};

class StreamRead {
 public:
  virtual ~StreamRead() = default;
  // Bytes placed at the front of `out`.
  virtual Task<Result<std::size_t>> read(ByteSpan out) = 0;
  // Appends to the free space of `buf`.
  virtual Task<Result<>> read_buffer(Buffer& buf) = 0;
};

class StreamWrite {
 public:
  virtual ~StreamWrite() = default;
  // Bytes taken from `in` (may be fewer than its length).
  virtual Task<Result<std::size_t>> write(ConstByteSpan in) = 0;
  // Writes the whole data window, then releases the buffer.
  virtual Task<Result<>> write_buffer(Buffer buf) = 0;
  // Bytes taken from the front of `parts`, in order, as write() takes them
  // from one span (may be fewer than their total): a frame's head and its
  // payload go out in one call without being copied together first. The
  // spans and what they show stay untouched until the write completes. A
  // kernel socket sends them with one sendmsg(2); this default writes the
  // first non-empty part alone, so an abandoned write never leaves bytes
  // sent that its count did not report.
  virtual Task<Result<std::size_t>> write_gathered(std::span<const ConstByteSpan> parts) {
    for (ConstByteSpan part : parts) {
      if (!part.empty()) co_return co_await write(part);
    }
    co_return std::size_t{0};
  }
};

// A kernel socket view, offered only by connections that are a bare kernel
// TCP socket with nothing buffered above it, so that the relay can move bytes
// between two of them with splice(2) instead of copying through user space.
class KernelStream {
 public:
  virtual ~KernelStream() = default;
  // In non-blocking mode: splice(2) on a socket takes its blocking mode from
  // the socket itself, whatever the call's flags say.
  virtual int native_handle() const = 0;
  // Waits until the socket is readable (or closed/errored).
  virtual Task<Result<>> wait_readable() = 0;
  // Waits until the socket is writable.
  virtual Task<Result<>> wait_writable() = 0;
  // A splice(2) out of this socket, or a recv(2) on its descriptor, found
  // the end of the stream (`error_number` 0) or failed with `error_number`:
  // a socket that keeps track of how its input ended spares itself the
  // questions at release.
  virtual void spliced_end(int error_number) {}
  // A splice(2), or a recv(2) or send(2) on the descriptor, is a step on the
  // socket that the socket does not see, yet the socket's waits must learn
  // when such a step would block: otherwise a wait after it could not tell a
  // socket that is still ready from one that has run dry. Take a mark before
  // each such step and hand it back when the step would block.
  virtual std::uint32_t readiness_mark(Direction dir) const = 0;
  virtual void would_block(Direction dir, std::uint32_t mark) = 0;
  // A recv(2) on the descriptor took less than it asked for, which empties
  // a stream socket's queue: the read readiness is cleared as after a step
  // that would block, unless the socket must be asked once more (an end of
  // its input may wait behind the bytes). Whether it was.
  virtual bool read_drained(std::uint32_t mark) { return false; }
  // Whether the connection has been closed. Its descriptor stays open until
  // the connection is dropped, so a splice would still go through: a splice
  // loop asks here instead.
  virtual bool closed() const = 0;
  // The socket is served from `ex` from now on: one whose wake-ups still go
  // to the loop of a task that had it before (a handshake served on another
  // worker) moves them to the loop behind `ex`, or every wake-up of a relay
  // would cross to another thread. Only by the new owner, and only while no
  // wait of the old one is pending: a pending wait would end as aborted.
  virtual void serve_from(const asio::any_io_executor& ex) {}
  // Stops (`on` false) or restarts the wake-ups that input on the socket
  // gives, for a reader that takes none of it until a wait on something else
  // has ended: its peer's bytes would otherwise wake the loop for nothing.
  // Restarting loses no input that came meanwhile. Only by the socket's
  // reader, with no read wait of its own pending.
  virtual void watch_input(bool on) {}
  // The socket's frameless wait, when it offers one: asked here rather than
  // found by a cast, which walks this class's bases at every relay start.
  virtual ParkedReadable* parked_readable() { return nullptr; }
};

// A stream whose own machinery can move its bytes into a kernel socket
// without passing them through its reader (a multiplexed stream whose
// session splices payloads off its carrier): the caller lends the
// destination only, and never sees the socket beneath the stream.
class SpliceSource {
 public:
  virtual ~SpliceSource() = default;
  // Waits until the stream has bytes (or has ended), then moves what it can
  // into `out`, waiting on it while it is full: the count, 0 at the end of
  // the stream. While the call waits `out` is lent: the stream's session
  // may move bytes that arrive meanwhile into it itself, until it returns.
  virtual Task<Result<std::size_t>> move_into(KernelStream& out) = 0;
};

// A stream whose own machinery can take bytes straight from a kernel
// socket (a multiplexed stream whose session splices them into its carrier
// behind their frame heads): the caller lends the source only.
class SpliceSink {
 public:
  virtual ~SpliceSink() = default;
  // Moves bytes from `in` into the stream until `in` has none at hand or
  // a turn's worth has gone (false), or `in` has ended (true), waiting
  // while the stream cannot take more; `moved` counts what went.
  virtual Task<Result<bool>> move_from(KernelStream& in, std::size_t& moved) = 0;
};

class StreamConn : public StreamRead, public StreamWrite, public ConnBase {
 public:
  // Completes once a read would not have to wait for the peer (data, end of
  // stream, error or close). Lets a relay direction hold no buffer while its
  // source is idle. Connections that cannot tell complete at once.
  virtual Task<Result<>> wait_readable() { co_return Result<>{}; }
  // The kernel socket beneath, when a splice on it moves exactly the bytes
  // a read or write of this connection would. None by default: only a
  // connection that is the socket, or a layer that has declared itself
  // byte-transparent (TransparentStreamConn), answers.
  virtual KernelStream* kernel_stream() { return nullptr; }
  // A readiness wait that keeps no coroutine frame while it waits, when one
  // would serve now as wait_readable() would (see io/parked_readable.hpp),
  // for a relay direction that may stay idle for hours; asked again before
  // every wait. None by default: a layer whose wait is its inner stream's
  // passes the inner one's on, one with state of its own answers none.
  virtual ParkedReadable* parked_readable() { return nullptr; }
  // A close after which nothing more of the peer's is wanted, for an answer
  // refused as it arrives: a connection that would read on after its
  // release (a dialled socket's drain, which spares the last bytes written
  // a reset) closes at once instead, and the peer may see a reset.
  virtual Result<> abort() { return close(); }
  // The executor whose thread does the connection's own work (a
  // multiplexed stream's session, which reads and writes its carrier
  // there), or null when it has none: a relay served from there passes
  // every read and write without a hop between threads.
  virtual const asio::any_io_executor* home_executor() const { return nullptr; }
  // Appends to `buf` what a read would hand out now without waiting for
  // the peer (bytes already at hand, or what the socket beneath holds), for
  // a relay that gathers several chunks into one write while its source is
  // busy. False when it took nothing, which is all a connection that cannot
  // tell ever answers. An end or a failure met on the way is left for the
  // next read to report; nothing is lost.
  virtual bool read_at_hand(Buffer& buf) { return false; }
  // The stream's own mover into a kernel socket, when it has one and it
  // would move exactly what reads here would; asked again before every
  // chunk the relay copies. None by default.
  virtual SpliceSource* splice_source() { return nullptr; }
  // The same for the stream's own taker from a kernel socket.
  virtual SpliceSink* splice_sink() { return nullptr; }
};

using StreamConnPtr = std::unique_ptr<StreamConn>;
using SharedStreamConn = std::shared_ptr<StreamConn>;

// Every byte of `parts` through write_gathered, in as many calls as it
// takes; fails with WriteZero when a call takes nothing.
inline Task<Result<>> write_all_gathered(StreamWrite& out, std::span<const ConstByteSpan> parts) {
  // parts[at] is written up to `cut`; the list is copied only to hand over
  // a front part cut short.
  std::size_t at = 0;
  std::size_t cut = 0;
  std::vector<ConstByteSpan> cut_list;
  for (;;) {
    while (at < parts.size() && cut == parts[at].size()) {
      ++at;
      cut = 0;
    }
    if (at == parts.size()) co_return Result<>{};
    std::span<const ConstByteSpan> call = parts.subspan(at);
    if (cut > 0) {
      cut_list.assign(call.begin(), call.end());
      cut_list.front() = cut_list.front().subspan(cut);
      call = cut_list;
    }
    Result<std::size_t> n = co_await out.write_gathered(call);
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(BaseError::io(base::IoError::from_kind(base::IoErrorKind::WriteZero)));
    for (std::size_t taken = *n; taken > 0 && at < parts.size();) {
      const std::size_t k = std::min(taken, parts[at].size() - cut);
      cut += k;
      taken -= k;
      if (cut == parts[at].size()) {
        ++at;
        cut = 0;
      }
    }
  }
}

class PacketRead {
 public:
  virtual ~PacketRead() = default;
  // One packet appended to the free space of `buf`; its source.
  virtual Task<Result<SocksAddr>> read_packet(Buffer& buf) = 0;
  // One packet in a buffer the connection supplies, with its source.
  virtual Task<Result<std::pair<Buffer, SocksAddr>>> wait_read_packet() = 0;
};

class PacketWrite {
 public:
  virtual ~PacketWrite() = default;
  // Sends the data window as one packet and releases the buffer.
  virtual Task<Result<>> write_packet(Buffer buf, SocksAddr dest) = 0;
};

class PacketConn : public PacketRead, public PacketWrite, public ConnBase {};

using PacketConnPtr = std::unique_ptr<PacketConn>;
using SharedPacketConn = std::shared_ptr<PacketConn>;

// Forwards every ConnBase operation to `inner_` (any pointer-like owner of a
// StreamConn or PacketConn). Wrappers derive from it and override only the
// operations that are their own.
template <class Base, class Ptr>
class ForwardingConnBase : public Base {
 public:
  explicit ForwardingConnBase(Ptr inner) : inner_(std::move(inner)) {}
  // Builds the owner in place (for InPlace).
  template <class... Args>
  explicit ForwardingConnBase(std::in_place_t, Args&&... args) : inner_(std::forward<Args>(args)...) {}
  Result<> close() override { return inner_->close(); }
  std::optional<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
  Result<> set_deadline(OptDuration d) override { return inner_->set_deadline(d); }
  Result<> set_read_deadline(OptDuration d) override { return inner_->set_read_deadline(d); }
  Result<> set_write_deadline(OptDuration d) override { return inner_->set_write_deadline(d); }
  CloseWrite* as_close_write() override { return inner_->as_close_write(); }

 protected:
  Ptr inner_;
};

// An owner that holds the inner connection inside the wrapper itself, for
// a wrapper that always comes with one inner object: one allocation for the
// two instead of one each. Neither moves nor copies.
template <class T>
class InPlace {
 public:
  template <class... Args>
  explicit InPlace(Args&&... args) : value_(std::forward<Args>(args)...) {}
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() { return value_; }

 private:
  T value_;
};

// The same for the stream operations of StreamConn, over any interface
// derived from it (an outbound's connection adds its chain bookkeeping). The
// raw-socket view is not among them: see ForwardingStreamConn and
// TransparentStreamConn.
template <class Ptr, class Interface = StreamConn>
class ForwardingStreamBase : public ForwardingConnBase<Interface, Ptr> {
  static_assert(std::is_base_of_v<StreamConn, Interface>);

 public:
  using ForwardingConnBase<Interface, Ptr>::ForwardingConnBase;
  Task<Result<std::size_t>> read(ByteSpan out) override { return this->inner_->read(out); }
  Task<Result<>> read_buffer(Buffer& buf) override { return this->inner_->read_buffer(buf); }
  Task<Result<std::size_t>> write(ConstByteSpan in) override { return this->inner_->write(in); }
  Task<Result<>> write_buffer(Buffer buf) override { return this->inner_->write_buffer(std::move(buf)); }
  Task<Result<>> wait_readable() override { return this->inner_->wait_readable(); }
  Result<> abort() override { return this->inner_->abort(); }
  const asio::any_io_executor* home_executor() const override { return this->inner_->home_executor(); }
};

// The raw-socket rule: only the kernel socket itself (net::RuntimeTcpConn)
// and the two classes below answer kernel_stream(); a check in the test
// suite fails on a definition anywhere else. A layer that buffers, frames,
// encrypts, compresses or multiplexes derives from ForwardingStreamConn (or
// stream::FramedStream); one that passes bytes through unchanged derives
// from TransparentStreamConn and says through raw_now() when that holds.

// A layer over a stream that may change the bytes passing through it (a
// cipher, a framing, a multiplexer): it never shows the socket beneath, so
// the relay copies through its reads and writes instead of splicing past
// them. The answer is fixed here, so a layer cannot forget to give it.
template <class Ptr, class Interface = StreamConn>
class ForwardingStreamConn : public ForwardingStreamBase<Ptr, Interface> {
 public:
  using ForwardingStreamBase<Ptr, Interface>::ForwardingStreamBase;
  KernelStream* kernel_stream() final { return nullptr; }
};

// A layer that passes bytes through unchanged in both directions: it shows
// the socket beneath (when there is one) whenever raw_now() says a splice
// would move exactly what its own reads and writes would. What it wraps
// decides the rest: a transforming layer below shows nothing, so neither
// does this one.
template <class Ptr, class Interface = StreamConn>
class TransparentStreamConn : public ForwardingStreamBase<Ptr, Interface> {
 public:
  using ForwardingStreamBase<Ptr, Interface>::ForwardingStreamBase;
  KernelStream* kernel_stream() final { return raw_now() ? this->inner_->kernel_stream() : nullptr; }
  // Only while a read of the stream beneath is a read of this one.
  bool read_at_hand(Buffer& buf) final { return raw_now() && this->inner_->read_at_hand(buf); }
  SpliceSource* splice_source() final { return raw_now() ? this->inner_->splice_source() : nullptr; }
  SpliceSink* splice_sink() final { return raw_now() ? this->inner_->splice_sink() : nullptr; }

 protected:
  // False while the layer serves bytes of its own ahead of the stream, or
  // runs something on the stream (a background read, a deadline) that a
  // splice would go around. Asked again before every chunk the relay
  // copies, so a layer may turn transparent on the way.
  virtual bool raw_now() const { return true; }
};

// A shared stream connection standing where an owned one is expected: every
// operation forwards to the shared object.
class SharedConn final : public TransparentStreamConn<SharedStreamConn> {
 public:
  using TransparentStreamConn::TransparentStreamConn;
  const SharedStreamConn& inner() const { return inner_; }
  Task<Result<std::size_t>> write_gathered(std::span<const ConstByteSpan> parts) override {
    return inner_->write_gathered(parts);
  }
};

}  // namespace vexa::io
