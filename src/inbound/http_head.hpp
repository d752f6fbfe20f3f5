// The HTTP/1.x heads of the HTTP proxy inbound read from a stream, with the
// line, header and byte limits; the text itself is proto/http1's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "io/conn.hpp"
#include "proto/http1/head.hpp"
#include "proto/http1/uri.hpp"
#include "rt/byte_budget.hpp"

namespace vexa::inbound {

using base::Result;

using proto::http1::HeaderList;
using proto::http1::kMaxHeadBytes;
using proto::http1::kMaxHeaders;
using proto::http1::kMaxHeadLine;
using proto::http1::RequestHead;
using proto::http1::ResponseHead;

// Most bytes the request heads being read across the process may hold at
// once: past it a head that needs more is refused, as one too long is.
// Honest heads take a kilobyte or two, so thousands fit; 64 KiB heads held
// open on purpose no longer take the router's memory.
inline constexpr std::size_t kHeadBytesInFlight = 8 * 1024 * 1024;
// Most bytes one read of a head takes from the stream.
inline constexpr std::size_t kHeadReadChunk = 4096;

// A stream read in chunks, with what was read past a head kept and served
// to every later read: the head, the body, the next request and the
// tunnel's payload all come out of it in order.
class ReadAheadConn final : public io::TransparentStreamConn<io::StreamConnPtr> {
 public:
  // `read_ahead`: bytes already taken from `inner` by whoever looked at the
  // stream first (a mixed port's first byte), served before anything else.
  // `small_read`: a read() for fewer bytes than this that finds nothing
  // kept takes what the stream holds, up to this many bytes, in one call
  // and keeps the rest; a handshake parsed a field at a time then costs a
  // read of the socket per message instead of one per field. 0 sends every
  // such read() straight to the stream.
  explicit ReadAheadConn(io::StreamConnPtr inner, base::Bytes read_ahead = {}, std::size_t small_read = 0)
      : TransparentStreamConn(std::move(inner)), pending_(std::move(read_ahead)), small_read_(small_read) {}

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<Result<>> wait_readable() override;
  // One line without its LF (and one CR before it). `budget` is what the
  // head may still take; it shrinks by the line's bytes. What the line's
  // reads bring (the buffer they fill) is added to `hold` when given.
  io::Task<Result<std::string>> read_line(std::size_t& budget, rt::ByteBudget::Hold* hold = nullptr);
  // The bytes the read-ahead buffer holds.
  std::size_t held() const { return pending_.capacity(); }
  // The next byte, left unread; Eof at the end of the stream.
  io::Task<Result<std::uint8_t>> peek();

  // The stream beneath and the bytes read ahead of it that are still unread.
  static std::pair<io::StreamConnPtr, base::Bytes> take_apart(std::unique_ptr<ReadAheadConn> conn);

  // The stream beneath once nothing kept is left unread (a tunnel relayed
  // for hours then carries no wrapper), else `conn` itself.
  static io::StreamConnPtr unwrap(std::unique_ptr<ReadAheadConn> conn);

 protected:
  // Only once nothing read ahead is left.
  bool raw_now() const override { return offset_ >= pending_.size(); }

 private:
  // A tunnel lives for hours after its head was read: the read-ahead
  // buffer is given back as soon as nothing in it is left unread.
  void release_if_drained();
  // Once nothing kept is left: one read of up to `most` bytes (at most
  // kHeadReadChunk), kept. Nothing is held while the stream is quiet, and
  // what comes is kept in a buffer of its own size. The stream's own
  // answer (an end of stream included) when it fails or brings nothing.
  io::Task<Result<std::size_t>> refill(std::size_t most);
  // Copies kept bytes to the front of `out`; how many.
  std::size_t serve(base::ByteSpan out);

  base::Bytes pending_;
  std::size_t offset_ = 0;
  std::size_t small_read_ = 0;
};

// `bytes_in_flight`, when given, is charged with what the head's reads
// bring until the head has been read or refused.
io::Task<Result<RequestHead>> read_request_head(ReadAheadConn& in, rt::ByteBudget* bytes_in_flight = nullptr);
io::Task<Result<ResponseHead>> read_response_head(ReadAheadConn& in);

}  // namespace vexa::inbound
