// PrefixedConn: a stream with bytes kept in front of it. Bytes read ahead
// of their owner (by the sniffers, a mixed port's first read, a head
// reader's or a handshake's reads past their message) are served to every
// later read before the stream itself, in order; a reader of heads or
// replies fills it from the stream and consumes what it parsed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "io/conn.hpp"

namespace vexa::io {

class PrefixedConn final : public TransparentStreamConn<StreamConnPtr> {
 public:
  // Most bytes refill() takes from the stream at once.
  static constexpr std::size_t kRefillChunk = 4096;

  // `prefix`: bytes already taken from `inner`, served before anything
  // else. `small_read`: a read() for fewer bytes than this that finds
  // nothing kept takes what the stream holds, up to this many bytes, in one
  // call and keeps the rest; a handshake parsed a field at a time then
  // costs a read of the socket per message instead of one per field. 0
  // sends every such read() straight to the stream.
  explicit PrefixedConn(StreamConnPtr inner, base::Bytes prefix = {}, std::size_t small_read = 0);

  // Whether a read starts on the kept bytes or on the stream is decided
  // when it starts.
  Task<Result<std::size_t>> read(ByteSpan out) override;
  Task<Result<>> read_buffer(Buffer& buf) override;
  // Writes are the stream's own, unchanged.
  Task<Result<std::size_t>> write_gathered(std::span<const ConstByteSpan> parts) override {
    return inner_->write_gathered(parts);
  }
  // A read() that, after the kept bytes run out short of `out`, also takes
  // what the socket holds without waiting: a framing that read ahead for
  // its head then gets a frame's payload in one read.
  Task<Result<std::size_t>> read_through(ByteSpan out);
  // read_through(), where a read of the socket that fills `out` also takes
  // up to `keep` (at most kMaxKeep) bytes more and keeps them: a framing
  // that reads a payload to its end gets the next head in the same call
  // instead of a read of its own. A read smaller than `small_read` that
  // finds nothing kept reads ahead as read() does, unless it keeps from a
  // bare socket: the bytes it keeps are then the next head's.
  static constexpr std::size_t kMaxKeep = 64;
  Task<Result<std::size_t>> read_through_keeping(ByteSpan out, std::size_t keep);
  // read_through_keeping() as far as it goes without a wait: nullopt when
  // it would wait (nothing kept, nothing on the socket, or no bare socket
  // beneath) or the read is the read-ahead's.
  std::optional<Result<std::size_t>> read_through_keeping_now(ByteSpan out, std::size_t keep);
  // The socket beneath for a write step taken past this wrapper, which
  // writes pass unchanged whatever is kept for reads; none when the stream
  // beneath is no bare socket.
  KernelStream* write_socket() { return inner_->kernel_stream(); }
  // Ready at once while bytes are kept, else the stream's own wait.
  Task<Result<>> wait_readable() override;

  // The kept bytes not yet read, and their consumption by a parser.
  ConstByteSpan unread() const { return ConstByteSpan(pending_).subspan(offset_); }
  void consume(std::size_t n);
  // The bytes the keep buffer holds.
  std::size_t held() const { return pending_.capacity(); }

  // Once nothing kept is left: one read of up to `most` bytes (at most
  // kRefillChunk), kept. Nothing is held while the stream is quiet, and
  // what comes is kept in a buffer of its own size. The stream's own
  // answer (an end of stream included) when it fails or brings nothing.
  Task<Result<std::size_t>> refill(std::size_t most);
  // One read of at most `most` bytes of the stream, kept after the unread
  // bytes; the end of the stream is Eof.
  Task<Result<>> read_more(std::size_t most);
  // Reads (`chunk` bytes at least each time) until `n` bytes are unread.
  Task<Result<>> fill(std::size_t n, std::size_t chunk);
  // The next byte, left unread; Eof at the end of the stream.
  Task<Result<std::uint8_t>> peek();

  // The stream beneath and the kept bytes that are still unread.
  static std::pair<StreamConnPtr, base::Bytes> take_apart(std::unique_ptr<PrefixedConn> conn);
  // The stream beneath once nothing kept is left unread (this wrapper then
  // adds nothing but an object and a call per operation, which a
  // connection relayed for hours would carry), else `conn` itself.
  static StreamConnPtr unwrap(std::unique_ptr<PrefixedConn> conn);

 protected:
  // Not while bytes are kept: a splice from the socket would skip them.
  // Once they are read this wrapper reads exactly what the socket holds, so
  // handing out the socket is safe from then on; a caller must still not
  // mix it with reads in flight here. Asked from the relay's thread, hence
  // the flag beside the buffer.
  bool raw_now() const override { return !keeping_.load(std::memory_order_acquire); }

 private:
  bool drained() const { return offset_ >= pending_.size(); }
  // Whether read_through_keeping(out, keep) is left to read()'s read-ahead.
  bool reads_ahead(ByteSpan out, std::size_t keep);
  // A tunnel lives for hours after its head was read: the keep buffer is
  // given back as soon as nothing in it is left unread.
  void release_if_drained();
  void note_kept() { keeping_.store(!drained(), std::memory_order_release); }
  // Copies kept bytes to the front of `out`; how many.
  std::size_t serve(ByteSpan out);

  base::Bytes pending_;
  std::size_t offset_ = 0;
  std::size_t small_read_ = 0;
  std::atomic<bool> keeping_{false};
};

}  // namespace vexa::io
