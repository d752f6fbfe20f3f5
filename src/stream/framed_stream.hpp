// FramedStream: a stream connection that carries its bytes as the frames of
// a pure codec (see stream/codec.hpp) over another stream. It is the stream
// half of every framed or encrypted protocol: the codec seals what is
// written into frames and opens the frames read back into payloads.
//
// It keeps the conventions of io/conn.hpp:
//  - read and read_buffer hand out opened payload bytes; a frame that
//    carries no payload is skipped, never read as an end. The end of the
//    inner stream at a frame boundary is the end of this one, in the form
//    the inner stream gave it (0 from read on an in-memory pair, else Eof);
//    inside a frame it is an error, as is a frame the codec refuses. Either
//    error stays: every later read fails with it.
//  - A read deadline is the inner stream's: a read that times out keeps
//    the bytes of a frame received so far, and the next read goes on.
//  - A write takes at most one frame's payload; write_buffer writes it all,
//    in as many frames as it takes. A failed write may have sent part of a
//    frame, after which no frame could be told apart: every later write
//    fails with the first error.
//  - One read or readiness wait at a time: one begun while another runs
//    (a caller's fault, say a wait left running by a previous user of the
//    stream) fails at once, and the running one goes on untouched.
//  - close wakes the inner stream's waits and fails every later operation
//    with Closed; half-close is the inner stream's, since nothing written is
//    kept here.
//  - It never shows the socket beneath (the refusal is ForwardingStreamConn's
//    and final): a splice would move frames where payloads are expected.
//
// Buffers come from the pool. The read buffer (64 KiB, or the codec's
// max_frame() when larger) is held only while bytes of a frame are in it,
// so an idle connection holds none; a wait for readiness uses up the bytes
// that open no payload. A codec whose header announced a frame longer than
// the buffer held raises its max_frame() for it, and the buffer grows to
// that. A read hands out the payloads of every whole frame
// buffered, as far as its room goes, and when the socket's last read had
// filled the buffer, those of what the kernel socket beneath holds now,
// read without waiting. A write whose payload buffer has room in front of
// and behind its content is sealed in place; any other is copied into a
// frame buffer, or sealed into it from where it lies by a codec that can
// (SealsFrom). A codec that can open a frame into another span
// (OpensInto) opens each that fits straight into the reader's buffer. A
// codec that names a larger room for a busy peer (ReadsAheadWhenBusy) has
// reads take it while the socket's last read filled all the room it had.
//
// An empty write sends nothing, unless the codec's first frame carries an
// opening of its own (opening_pending()): that frame goes out then, with no
// payload.
//
// A codec may name the error of a stream cut inside a frame (cut_error())
// and say whether it has opened a header whose frame is still to come
// (mid_frame()): the end of the stream then is such a cut too.
//
// A codec whose frames may carry an end of their own (at_end(): one
// message of several on the stream is over) has reads end there as at the
// end of the stream, with the bytes behind it kept, until the codec is told
// to go on (resume(), reached through codec()). One that gives an empty
// frame a meaning (seals_empty()) has an empty write send it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "io/kernel_read.hpp"
#include "stream/codec.hpp"

namespace vexa::stream {

namespace detail {

// A buffer type that keeps room in front of its content for a header.
template <class B>
concept HasHeadroom = requires(B& b, std::size_t n) {
  { b.headroom() } -> std::convertible_to<std::size_t>;
  { b.prepend(n) } -> std::same_as<base::ByteSpan>;
};

// The header and trailer spans around the first `n` content bytes of `buf`,
// when its headroom and free tail can take them and `n` is all of its
// content; none otherwise.
template <class B>
std::optional<std::pair<base::ByteSpan, base::ByteSpan>> frame_in_place(B& buf, std::size_t n, std::size_t header,
                                                                        std::size_t trailer) {
  if constexpr (HasHeadroom<B>) {
    if (n != buf.len() || buf.headroom() < header || buf.free_len() < trailer) return std::nullopt;
    base::ByteSpan head = buf.prepend(header);
    base::ByteSpan tail = buf.free_bytes().first(trailer);
    buf.extend(trailer);
    return std::pair{head, tail};
  } else {
    return std::nullopt;
  }
}

inline base::BaseError truncated_frame() {
  return base::BaseError::io(
      base::IoError::with_message(base::IoErrorKind::UnexpectedEof, "stream ended inside a frame"));
}

inline base::BaseError oversized_frame() {
  return base::BaseError::io(
      base::IoError::with_message(base::IoErrorKind::InvalidData, "frame longer than the largest frame"));
}

inline base::BaseError second_reader() {
  return base::BaseError::io(base::IoError::with_message(base::IoErrorKind::ResourceBusy,
                                                         "framed stream: a read or readiness wait is already running"));
}

// Holds the read side of a stream for one read or wait, unless another
// holds it already.
class ReaderClaim {
 public:
  explicit ReaderClaim(std::atomic<bool>& held) : held_(held), mine_(!held.exchange(true, std::memory_order_acquire)) {}
  ~ReaderClaim() {
    if (mine_) held_.store(false, std::memory_order_release);
  }
  ReaderClaim(const ReaderClaim&) = delete;
  ReaderClaim& operator=(const ReaderClaim&) = delete;
  explicit operator bool() const { return mine_; }

 private:
  std::atomic<bool>& held_;
  bool mine_;
};

inline base::BaseError frame_out_of_bounds() {
  return base::BaseError::io(
      base::IoError::with_message(base::IoErrorKind::InvalidData, "frame codec answered outside its input"));
}

}  // namespace detail

template <class C>
concept NamesCutError = requires(const C& codec) {
  { codec.cut_error() } -> std::same_as<base::BaseError>;
};

template <class C>
concept TellsMidFrame = requires(const C& codec) {
  { codec.mid_frame() } -> std::convertible_to<bool>;
};

template <class C>
concept HasOpening = requires(const C& codec) {
  { codec.opening_pending() } -> std::convertible_to<bool>;
};

template <class C>
concept MarksEnds = requires(const C& codec) {
  { codec.at_end() } -> std::convertible_to<bool>;
};

template <class C>
concept SealsEmpty = requires(const C& codec) {
  { codec.seals_empty() } -> std::convertible_to<bool>;
};

// A codec that can seal a payload from where it lies into the frame
// (seal_from) saves the copy of it a frame buffer otherwise takes.
template <class C>
concept SealsFrom = requires(C& codec, base::ByteSpan bytes, base::ConstByteSpan from) {
  { codec.seal_from(bytes, from, bytes, bytes) } -> std::same_as<base::Result<>>;
};

// A codec that can open a payload into another span (open_into, answering
// Opened::into) has reads open frames straight into the caller's buffer
// when it has room; payload_ahead() tells a whole frame with payload from
// the bytes without opening it, so that a wait for readiness leaves it
// for the read.
template <class C>
concept OpensInto = requires(C& codec, const C& view, base::ByteSpan bytes) {
  { codec.open_into(bytes, bytes) } -> std::same_as<base::Result<Opened>>;
  { view.payload_ahead(bytes) } -> std::convertible_to<std::size_t>;
};

// A codec whose every byte past its opening is payload, opened where it
// lies however the bytes are cut (a stream cipher): once passes_through()
// holds and nothing is buffered, a read takes the inner stream's bytes
// straight into the caller's span and opens them there (open_through), and
// a wait for readiness is the inner stream's own. A refusal breaks the read
// side as open()'s does.
template <class C>
concept PassesThrough = requires(C& codec, const C& view, base::ByteSpan bytes) {
  { view.passes_through() } -> std::convertible_to<bool>;
  { codec.open_through(bytes) } -> std::same_as<base::Result<>>;
};

// A codec whose frames need not lie in one piece (seals_apart(): from then
// on, say once its opening has gone) has a write_buffer over a stream that
// gathers its writes (a kernel socket) seal each payload where it lies in
// the caller's buffer, its header and trailer apart, and write several
// frames in one gathered call: no copy of the payload and no write per
// frame.
template <class C>
concept SealsApart = requires(const C& codec) {
  { codec.seals_apart() } -> std::convertible_to<bool>;
};

// A codec whose payloads are datagrams may ask that each read hand out one
// payload at most (separate_payloads()), never two joined.
// A codec whose peer sends in bulk may name a larger read room
// (busy_read_room()) for the time the socket's reads fill all the room they
// are given: fewer, larger reads of a busy peer, each one acknowledgement
// and one wake-up of its sender fewer. The buffer still goes back once
// drained, so an idle connection holds none, and a quiet one reads into the
// usual pooled room.
template <class C>
concept ReadsAheadWhenBusy = requires(const C& codec) {
  { codec.busy_read_room() } -> std::convertible_to<std::size_t>;
};

template <class C>
concept KeepsPayloadsApart = requires(const C& codec) {
  { codec.separate_payloads() } -> std::convertible_to<bool>;
};

template <FrameCodec Codec, class Ptr = io::StreamConnPtr>
class FramedStream : public io::ForwardingStreamConn<Ptr> {
  using Base = io::ForwardingStreamConn<Ptr>;

 public:
  FramedStream(Ptr inner, Codec codec) : Base(std::move(inner)), codec_(std::move(codec)) {}
  ~FramedStream() override { release_read_buffer(); }
  FramedStream(const FramedStream&) = delete;
  FramedStream& operator=(const FramedStream&) = delete;

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    if (out.empty()) co_return std::size_t{0};
    const detail::ReaderClaim claim(reading_);
    if (!claim) co_return base::fail(detail::second_reader());
    if (reads_through()) co_return co_await read_through(out);
    std::size_t direct = 0;
    auto more = co_await next_payload(out, direct);
    if (!more) co_return base::fail(std::move(more.error()));
    if (!*more) {
      if (end_ == End::Zero) co_return std::size_t{0};
      co_return base::fail(base::BaseError::eof());
    }
    const std::size_t n = take_buffered(out, direct);
    co_return n + top_up(out.subspan(n));
  }

  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override {
    if (buf.free_len() == 0) co_return base::Result<>{};
    const detail::ReaderClaim claim(reading_);
    if (!claim) co_return base::fail(detail::second_reader());
    if (reads_through()) {
      auto n = co_await read_through(buf.free_bytes());
      if (!n) co_return base::fail(std::move(n.error()));
      if (*n == 0) co_return base::fail(base::BaseError::eof());
      buf.extend(*n);
      co_return base::Result<>{};
    }
    std::size_t direct = 0;
    auto more = co_await next_payload(buf.free_bytes(), direct);
    if (!more) co_return base::fail(std::move(more.error()));
    if (!*more) co_return base::fail(base::BaseError::eof());
    buf.extend(take_buffered(buf.free_bytes(), direct));
    buf.extend(top_up(buf.free_bytes()));
    co_return base::Result<>{};
  }

  // The payloads of the frames already buffered, then of those the kernel
  // socket beneath holds (read without waiting), while `buf` has room. A
  // frame that arrived only in part stays buffered for the next read.
  bool read_at_hand(base::Buffer& buf) override {
    if (buf.free_len() == 0) return false;
    const detail::ReaderClaim claim(reading_);
    if (!claim || closed() || read_error_) return false;
    if (reads_through()) return read_through_now(buf);
    if constexpr (KeepsPayloadsApart<Codec>) {
      if (codec_.separate_payloads()) return false;
    }
    std::size_t n = 0;
    // A few socket reads at most: the buffer is a relay chunk, which
    // one or two of them fill.
    for (int reads = 0;; ++reads) {
      n += take_buffered(buf.free_bytes().subspan(n), 0, true);
      // A whole frame left buffered did not fit: the next read opens it.
      if (n == buf.free_len() || payload_ahead() || reads == kReadsAtHand || codec_at_end() || !fill_now()) break;
    }
    buf.extend(n);
    return n > 0;
  }

  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    if (auto ok = writable(); !ok) co_return base::fail(std::move(ok.error()));
    if (in.empty()) {
      if (!codec_opening_pending() && !codec_seals_empty()) co_return std::size_t{0};
      auto sent = co_await send(sealed_copy(in));
      if (!sent) co_return base::fail(std::move(sent.error()));
      co_return std::size_t{0};
    }
    const std::size_t n = std::min(in.size(), payload_limit());
    auto sent = co_await send(sealed_copy(in.first(n)));
    if (!sent) co_return base::fail(std::move(sent.error()));
    co_return n;
  }

  io::Task<base::Result<>> write_buffer(base::Buffer buf) override {
    if (auto ok = writable(); !ok) co_return ok;
    if (buf.empty() && (codec_opening_pending() || codec_seals_empty()))
      co_return co_await send(sealed_copy(buf.data()));
    if (writes_apart(buf)) co_return co_await write_apart(std::move(buf));
    // The inner writes are awaited here rather than through send(): a
    // coroutine frame less per frame written.
    while (!buf.empty()) {
      const std::size_t n = std::min(buf.len(), payload_limit());
      const std::size_t header = codec_.header_len(n);
      const std::size_t trailer = codec_.trailer_len(n);
      const bool last = n == buf.len();
      auto frame = [&]() -> base::Result<base::Buffer> {
        if (auto spans = detail::frame_in_place(buf, n, header, trailer)) {
          auto sealed = codec_.seal(spans->first, buf.data().subspan(header, n), spans->second);
          if (!sealed) return base::fail(std::move(sealed.error()));
          return std::move(buf);
        }
        return sealed_copy(buf.data().first(n));
      }();
      if (!frame) co_return fail_writes(std::move(frame.error()));
      auto sent = co_await this->inner_->write_buffer(std::move(*frame));
      if (!sent) co_return fail_writes(std::move(sent.error()));
      if (last) break;
      buf.advance(n);
    }
    co_return base::Result<>{};
  }

  // Ready at once while an opened payload waits, a whole frame is buffered,
  // or a read would fail or end without waiting. Else the inner stream's
  // bytes are taken here as they come, until one of those holds: bytes
  // that open no payload (an IV, a salt, an empty frame) are used up, with
  // the read buffer back in the pool while the inner stream is waited on,
  // so that a caller that takes a buffer of its own only once this is
  // ready holds none until a payload is in. An inner read that fails other
  // than at the end fails the wait, unlatched, as it would a read.
  io::Task<base::Result<>> wait_readable() override {
    const detail::ReaderClaim claim(reading_);
    if (!claim) co_return base::fail(detail::second_reader());
    while (!ready_now()) {
      // Every byte the inner stream has is a payload byte: nothing to take
      // here, and no buffer while it is waited on.
      if (reads_through()) co_return co_await this->inner_->wait_readable();
      release_if_drained();
      if (auto ready = co_await this->inner_->wait_readable(); !ready) co_return ready;
      if (auto ok = co_await fill(); !ok) co_return ok;
    }
    co_return base::Result<>{};
  }

  base::Result<> close() override {
    closed_.store(true, std::memory_order_release);
    return this->inner_->close();
  }

 protected:
  Codec& codec() { return codec_; }
  const Codec& codec() const { return codec_; }
  // Nothing read from the inner stream waits here, and the read side has
  // neither ended nor failed: a read of the inner stream now would be the
  // next bytes.
  bool read_side_idle() const {
    return !pending() && unopened_begin_ == unopened_end_ && end_ == End::None && !read_error_ && !closed();
  }

 private:
  enum class End { None, Zero, Eof };

  std::size_t payload_limit() const { return std::max<std::size_t>(1, codec_.max_payload()); }

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  bool ready_now() {
    if (closed() || pending() || read_error_ || end_ != End::None || codec_at_end()) return true;
    if (payload_ahead()) return true;
    if (auto opened = open_buffered(); !opened || *opened) return true;
    // The frames just opened may have ended the message: a read would end
    // now, so a wait that went on would hold the stream past its end.
    return codec_at_end();
  }

  bool pending() const { return payload_begin_ < payload_end_; }

  // The unopened bytes up to a frame's most: the buffer may hold several.
  base::ByteSpan unopened() {
    const std::size_t held = std::min(unopened_end_ - unopened_begin_, codec_.max_frame());
    return base::ByteSpan(read_buf_).subspan(unopened_begin_, held);
  }

  // A whole frame with payload buffered, left for a read to open into its
  // own buffer.
  bool payload_ahead() {
    if constexpr (OpensInto<Codec>) {
      return !pending() && unopened_begin_ < unopened_end_ && codec_.payload_ahead(unopened()) > 0;
    } else {
      return false;
    }
  }

  // Nothing is buffered and the codec opens any cut of the bytes where
  // they lie: a read goes straight to the inner stream.
  bool reads_through() const {
    if constexpr (PassesThrough<Codec>) {
      return codec_.passes_through() && read_buf_.empty() && end_ == End::None && !read_error_ && !closed() &&
             !codec_at_end();
    } else {
      return false;
    }
  }

  // After a read has handed out what was buffered, with room left in
  // `out`: when the last read of the socket filled all the room it had (a
  // busy peer, whose next frames are most likely queued behind), what the
  // socket holds now is read without waiting and opened into `out` too.
  // Otherwise the tail of a frame our own read cut would go on alone in
  // the caller's next round: a write, and a wake-up of whoever reads it,
  // for a few bytes. Its count; an end or failure it meets is the next
  // read's.
  std::size_t top_up(base::ByteSpan out) {
    if constexpr (KeepsPayloadsApart<Codec>) {
      if (codec_.separate_payloads()) return 0;
    }
    std::size_t n = 0;
    for (int reads = 0; reads < kReadsAtHand && n < out.size() && filled_to_the_end() && !pending() &&
                        !codec_at_end() && fill_now();
         ++reads)
      n += take_buffered(out.subspan(n), 0);
    return n;
  }

  // The last read of the socket took all the room the buffer had behind
  // the bytes held.
  bool filled_to_the_end() const { return !read_buf_.empty() && unopened_end_ == read_buf_.size(); }

  // One read of the inner stream into `out`, opened there: its length, 0
  // for the in-memory pair's end. Ends and failures are as filled() takes
  // them, with no frame ever cut.
  io::Task<base::Result<std::size_t>> read_through(base::ByteSpan out) {
    auto n = co_await this->inner_->read(out);
    if (!n) {
      if (n.error().is(base::BaseError::Kind::Eof)) end_ = End::Eof;
      co_return base::fail(std::move(n.error()));
    }
    if (*n == 0) {
      end_ = End::Zero;
      co_return std::size_t{0};
    }
    if constexpr (PassesThrough<Codec>) {
      if (auto opened = codec_.open_through(out.first(*n)); !opened)
        co_return base::fail(latch_read(std::move(opened.error())));
    }
    co_return *n;
  }

  // What the kernel socket beneath holds, read without waiting straight
  // into `buf` and opened there, a few reads at most: whether any came. The
  // end is noted and a failure or refusal latched, each for the next read;
  // bytes a refusal met are never handed out.
  bool read_through_now(base::Buffer& buf) {
    if constexpr (PassesThrough<Codec>) {
      io::KernelStream* socket = this->inner_->kernel_stream();
      if (socket == nullptr) return read_through_layer_now(buf);
      if (socket->closed()) return false;
      std::size_t n = 0;
      for (int reads = 0; reads < kReadsAtHand && n < buf.free_len(); ++reads) {
        const base::ByteSpan room = buf.free_bytes().subspan(n);
        auto got = io::read_now(*socket, room);
        if (!got) break;
        if (!*got) {
          latch_read(std::move(got->error()));
          break;
        }
        if (**got == 0) {
          end_ = End::Eof;
          break;
        }
        if (auto opened = codec_.open_through(room.first(**got)); !opened) {
          latch_read(std::move(opened.error()));
          break;
        }
        n += **got;
      }
      buf.extend(n);
      return n > 0;
    } else {
      return false;
    }
  }

  // The same over a layer beneath that is no socket: what it has at hand,
  // taken into a buffer apart and opened there, so that bytes a refusal
  // met never reach `buf`; an empty `buf` takes that buffer as it is.
  bool read_through_layer_now(base::Buffer& buf) {
    if constexpr (PassesThrough<Codec>) {
      base::Buffer more = base::Buffer::with_size(buf.free_len());
      if (!this->inner_->read_at_hand(more)) return false;
      if (auto opened = codec_.open_through(more.data()); !opened) {
        latch_read(std::move(opened.error()));
        return false;
      }
      if (buf.empty() && buf.headroom() == 0) {
        buf = std::move(more);
      } else {
        std::memcpy(buf.free_bytes().data(), more.data().data(), more.len());
        buf.extend(more.len());
      }
      return true;
    } else {
      return false;
    }
  }

  // Opens the next frame among the buffered bytes, skipping those without
  // payload: whether a payload now waits. A refusal is latched.
  base::Result<bool> open_buffered() {
    std::size_t none = 0;
    return open_buffered(base::ByteSpan(), none);
  }

  // The same, a payload that fits `into` opened there by a codec that can
  // (OpensInto): `direct` is then its length, and nothing is pending.
  // Without `into`, a whole frame with payload behind frames without one is
  // left for the read to open into its own buffer, and counts as waiting.
  // With `whole`, a whole frame whose payload does not fit `into` is left
  // unopened (and counts as none waiting) rather than opened where it lies
  // and handed out in part.
  base::Result<bool> open_buffered(base::ByteSpan into, std::size_t& direct, bool whole = false) {
    while (!pending() && !codec_at_end() && unopened_begin_ < unopened_end_) {
      if (into.empty() && payload_ahead()) return true;
      if constexpr (OpensInto<Codec>) {
        if (whole && codec_.payload_ahead(unopened()) > into.size()) return false;
      }
      const base::ByteSpan in = unopened();
      auto opened = open_frame(in, into);
      if (!opened) return base::fail(latch_read(std::move(opened.error())));
      const Opened& o = *opened;
      if (o.frame_len == 0) return false;
      if (o.frame_len > in.size() || (o.into && o.payload_len > into.size()) ||
          (!o.into && (o.payload_offset > o.frame_len || o.payload_len > o.frame_len - o.payload_offset)))
        return base::fail(latch_read(detail::frame_out_of_bounds()));
      unopened_begin_ += o.frame_len;
      if (o.into) {
        direct = o.payload_len;
        release_if_drained();
        return true;
      }
      payload_begin_ = unopened_begin_ - o.frame_len + o.payload_offset;
      payload_end_ = payload_begin_ + o.payload_len;
    }
    return pending();
  }

  base::Result<Opened> open_frame(base::ByteSpan in, base::ByteSpan into) {
    if constexpr (OpensInto<Codec>) {
      if (!into.empty()) return codec_.open_into(in, into);
    }
    return codec_.open(in);
  }

  // The read side broken for good by `e`, which is answered.
  base::BaseError latch_read(base::BaseError e) {
    read_error_ = e;
    release_read_buffer();
    return e;
  }

  // Reads until a payload waits (true) or the stream has ended at a frame
  // boundary (false); a payload opened into `into` (its length `direct`)
  // counts as one waiting.
  io::Task<base::Result<bool>> next_payload(base::ByteSpan into, std::size_t& direct) {
    for (bool read_before = false;; read_before = true) {
      if (closed()) co_return base::fail(base::BaseError::closed());
      if (read_error_) co_return base::fail(*read_error_);
      auto opened = open_buffered(into, direct);
      if (!opened || *opened) co_return opened;
      if (end_ != End::None || codec_at_end()) {
        // A stream kept for a later message holds no buffer meanwhile.
        release_if_drained();
        co_return false;
      }
      // Bytes just read that opened no payload (an IV, a salt, an empty
      // frame) leave nothing of a frame held: the buffer goes back while the
      // inner stream is waited on, so an idle connection holds none. The
      // first read goes ahead at once: callers wait for readiness first.
      if (read_before && unopened_begin_ == unopened_end_ && !read_buf_.empty()) {
        release_read_buffer();
        if (auto ready = co_await this->inner_->wait_readable(); !ready) co_return base::fail(std::move(ready.error()));
        continue;
      }
      auto room = fill_room();
      if (!room) co_return base::fail(std::move(room.error()));
      if (auto ok = filled(co_await this->inner_->read(*room)); !ok) co_return base::fail(std::move(ok.error()));
    }
  }

  // One read of the inner stream behind the unopened bytes. Its end is
  // noted (inside a frame, a cut: latched); another failure is the
  // caller's, unlatched. A wait for readiness reads through this frame of
  // its own, so that the wait an idle connection sits in stays small; a
  // read runs the same steps in its own frame (fill_room, the inner read,
  // filled), a coroutine frame less per read.
  io::Task<base::Result<>> fill() {
    auto room = fill_room();
    if (!room) co_return base::fail(std::move(room.error()));
    co_return filled(co_await this->inner_->read(*room));
  }

  // One read of the kernel socket beneath behind the unopened bytes, with
  // no wait: whether it brought bytes. Its end is noted as filled() notes
  // it; a failure is latched for the next read (the socket reports it only
  // once).
  bool fill_now() {
    io::KernelStream* socket = this->inner_->kernel_stream();
    if (socket == nullptr || end_ != End::None || socket->closed()) return false;
    auto room = fill_room();
    if (!room) return false;
    auto got = io::read_now(*socket, *room);
    if (!got) {
      release_if_drained();
      return false;
    }
    const bool brought = *got && **got > 0;
    base::Result<std::size_t> n = *got && **got == 0 ? base::fail(base::BaseError::eof()) : std::move(*got);
    if (auto ok = filled(std::move(n)); !ok && !read_error_) latch_read(std::move(ok.error()));
    return brought;
  }

  base::Result<base::ByteSpan> fill_room() {
    if (!make_read_room()) return base::fail(latch_read(detail::oversized_frame()));
    return base::ByteSpan(read_buf_).subspan(unopened_end_);
  }

  base::Result<> filled(base::Result<std::size_t> n) {
    if (!n) {
      if (!n.error().is(base::BaseError::Kind::Eof)) {
        release_if_drained();
        return base::fail(std::move(n.error()));
      }
      end_ = End::Eof;
    } else if (*n == 0) {
      end_ = End::Zero;
    } else {
      unopened_end_ += *n;
      busy_ = unopened_end_ == read_buf_.size();
      return base::Result<>{};
    }
    if (unopened_begin_ < unopened_end_ || codec_mid_frame()) return base::fail(latch_read(cut_error()));
    release_if_drained();
    return base::Result<>{};
  }

  bool codec_opening_pending() const {
    if constexpr (HasOpening<Codec>) return codec_.opening_pending();
    else return false;
  }

  bool codec_at_end() const {
    if constexpr (MarksEnds<Codec>) return codec_.at_end();
    else return false;
  }

  bool codec_seals_empty() const {
    if constexpr (SealsEmpty<Codec>) return codec_.seals_empty();
    else return false;
  }

  bool codec_mid_frame() const {
    if constexpr (TellsMidFrame<Codec>) return codec_.mid_frame();
    else return false;
  }

  base::BaseError cut_error() const {
    if constexpr (NamesCutError<Codec>) return codec_.cut_error();
    else return detail::truncated_frame();
  }

  // The room a read wants now: the codec's busy room while the socket's
  // last read filled all it was given, else the usual one.
  std::size_t read_room() const {
    if constexpr (ReadsAheadWhenBusy<Codec>) {
      if (busy_) return std::max(kReadRoom, codec_.busy_read_room());
    }
    return kReadRoom;
  }

  // Room behind the unopened bytes for the next read: the buffer taken from
  // the pool when none is held, the unopened bytes moved to its front, a
  // larger one when the codec now takes longer frames than a full buffer
  // holds, or when a busy peer's reads call for the busy room. False when
  // max_frame() unopened bytes hold no frame yet.
  bool make_read_room() {
    const std::size_t room = std::max(read_room(), codec_.max_frame());
    if (read_buf_.empty()) {
      read_buf_ = base::buf::acquire(room);
      unopened_begin_ = unopened_end_ = 0;
    } else if (unopened_begin_ > 0) {
      const std::size_t held = unopened_end_ - unopened_begin_;
      std::memmove(read_buf_.data(), read_buf_.data() + unopened_begin_, held);
      unopened_begin_ = 0;
      unopened_end_ = held;
    }
    payload_begin_ = payload_end_ = 0;
    if (room > read_buf_.size() && (busy_ || unopened_end_ == read_buf_.size())) {
      base::Bytes larger = base::buf::acquire(room);
      std::memcpy(larger.data(), read_buf_.data(), unopened_end_);
      base::buf::release(std::move(read_buf_));
      read_buf_ = std::move(larger);
    }
    return unopened_end_ < read_buf_.size() && unopened_end_ < codec_.max_frame();
  }

  // The waiting payload into `out` (or the `direct` bytes already opened
  // at its front), then those of the whole frames already buffered behind
  // it while `out` has room: a caller's round carries as many payloads as
  // its buffer holds. A frame refused meanwhile is latched for the next
  // read, which fails with it. With `whole`, no frame goes out in part.
  std::size_t take_buffered(base::ByteSpan out, std::size_t direct, bool whole = false) {
    std::size_t n = direct + take(out.subspan(direct));
    if constexpr (KeepsPayloadsApart<Codec>) {
      if (codec_.separate_payloads()) return n;
    }
    while (n < out.size()) {
      std::size_t opened_into = 0;
      auto opened = open_buffered(out.subspan(n), opened_into, whole);
      if (!opened || !*opened) break;
      n += opened_into + take(out.subspan(n + opened_into));
    }
    return n;
  }

  std::size_t take(base::ByteSpan out) {
    if (!pending()) return 0;
    const std::size_t n = std::min(out.size(), payload_end_ - payload_begin_);
    std::memcpy(out.data(), read_buf_.data() + payload_begin_, n);
    payload_begin_ += n;
    release_if_drained();
    return n;
  }

  void release_if_drained() {
    if (!pending() && unopened_begin_ == unopened_end_) release_read_buffer();
  }

  void release_read_buffer() {
    if (!read_buf_.empty()) base::buf::release(std::move(read_buf_));
    read_buf_ = base::Bytes();
    unopened_begin_ = unopened_end_ = payload_begin_ = payload_end_ = 0;
  }

  base::Result<> writable() const {
    if (closed()) return base::fail(base::BaseError::closed());
    if (write_error_) return base::fail(*write_error_);
    return {};
  }

  base::Result<> fail_writes(base::BaseError e) {
    write_error_ = e;
    return base::fail(std::move(e));
  }

  // Frames of one gathered write, and the most a header or a trailer of
  // theirs may take to go apart.
  static constexpr std::size_t kApartFrames = 8;
  static constexpr std::size_t kApartRoom = 32;

  // Payloads go gathered when the codec can seal its frames apart, the
  // inner stream is a kernel socket's (which sends gathered parts in one
  // call) and they are not one frame that fits in place.
  bool writes_apart(const base::Buffer& buf) {
    if constexpr (SealsApart<Codec>) {
      if (buf.empty() || !codec_.seals_apart() || this->inner_->kernel_stream() == nullptr) return false;
      const std::size_t n = std::min(buf.len(), payload_limit());
      const std::size_t header = codec_.header_len(n);
      const std::size_t trailer = codec_.trailer_len(n);
      if (header > kApartRoom || trailer > kApartRoom) return false;
      return n < buf.len() || buf.headroom() < header || buf.free_len() < trailer;
    } else {
      return false;
    }
  }

  // The payloads of `buf` sealed where they lie, each frame's header and
  // trailer beside them on this frame, and written gathered, kApartFrames
  // frames a call.
  io::Task<base::Result<>> write_apart(base::Buffer buf) {
    std::array<std::uint8_t, 2 * kApartFrames * kApartRoom> around{};
    std::array<base::ConstByteSpan, 3 * kApartFrames> parts{};
    base::ByteSpan rest = buf.data();
    while (!rest.empty()) {
      std::size_t count = 0;
      for (std::size_t k = 0; k < kApartFrames && !rest.empty(); ++k) {
        const std::size_t n = std::min(rest.size(), payload_limit());
        const std::size_t header = codec_.header_len(n);
        const std::size_t trailer = codec_.trailer_len(n);
        if (header > kApartRoom || trailer > kApartRoom)
          co_return fail_writes(base::BaseError::message("framed stream: a frame's header or trailer is too long"));
        const base::ByteSpan head(around.data() + 2 * k * kApartRoom, header);
        const base::ByteSpan tail(around.data() + (2 * k + 1) * kApartRoom, trailer);
        if (auto sealed = codec_.seal(head, rest.first(n), tail); !sealed)
          co_return fail_writes(std::move(sealed.error()));
        parts[count++] = head;
        parts[count++] = rest.first(n);
        parts[count++] = tail;
        rest = rest.subspan(n);
      }
      if (auto sent = co_await io::write_all_gathered(*this->inner_, std::span(parts.data(), count)); !sent)
        co_return fail_writes(std::move(sent.error()));
    }
    co_return base::Result<>{};
  }

  // `payload` copied into a pooled frame buffer behind its header, sealed.
  base::Result<base::Buffer> sealed_copy(base::ConstByteSpan payload) {
    const std::size_t header = codec_.header_len(payload.size());
    const std::size_t trailer = codec_.trailer_len(payload.size());
    base::Buffer frame = base::Buffer::with_size(header + payload.size() + trailer);
    base::ByteSpan room = frame.free_bytes().first(header + payload.size() + trailer);
    auto sealed = seal_into(room, header, payload);
    if (!sealed) return base::fail(std::move(sealed.error()));
    frame.extend(room.size());
    return frame;
  }

  // `payload` sealed into `room`, behind `header` bytes.
  base::Result<> seal_into(base::ByteSpan room, std::size_t header, base::ConstByteSpan payload) {
    const base::ByteSpan head = room.first(header);
    const base::ByteSpan body = room.subspan(header, payload.size());
    const base::ByteSpan tail = room.subspan(header + payload.size());
    if constexpr (SealsFrom<Codec>) {
      return codec_.seal_from(head, payload, body, tail);
    } else {
      std::copy(payload.begin(), payload.end(), body.begin());
      return codec_.seal(head, body, tail);
    }
  }

  io::Task<base::Result<>> send(base::Result<base::Buffer> frame) {
    if (!frame) co_return fail_writes(std::move(frame.error()));
    auto sent = co_await this->inner_->write_buffer(std::move(*frame));
    if (!sent) co_return fail_writes(std::move(sent.error()));
    co_return base::Result<>{};
  }

  // The least a read takes from the inner stream: room for several frames
  // of a codec whose frames are smaller, so that a caller's 32 KiB round
  // finds two classic chunks whole (two of 16417 bytes overrun 32 KiB),
  // in the pool's largest class.
  static constexpr std::size_t kReadRoom = 65536;
  // Socket reads one read_at_hand takes at most.
  static constexpr int kReadsAtHand = 2;

  Codec codec_;
  // The read side: bytes in read_buf_ not yet given to the codec, and the
  // opened payload not yet read (which lies before them).
  base::Bytes read_buf_;
  std::size_t unopened_begin_ = 0;
  std::size_t unopened_end_ = 0;
  std::size_t payload_begin_ = 0;
  std::size_t payload_end_ = 0;
  End end_ = End::None;
  // The socket's last read filled all the room it was given.
  bool busy_ = false;
  std::optional<base::BaseError> read_error_;
  std::optional<base::BaseError> write_error_;
  std::atomic<bool> closed_{false};
  // Set while a read or a wait runs: the codec's read state is one
  // reader's.
  std::atomic<bool> reading_{false};
};

}  // namespace vexa::stream
