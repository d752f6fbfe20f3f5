// One engine connection moved over an inner stream connection: ciphertext
// is read straight into the record layer's receive buffer and records go
// out from its outgoing queue through the inner connection's writes.
//
// Everything here runs on the strand that uses the connection. A reader
// and a writer may interleave on it, so at most one write is in flight on
// the inner connection at a time, and what the reader's processing queues
// (a KeyUpdate answer, an alert) is written by the reader itself when no
// writer is at work. An operation abandoned half way (a close or a
// deadline that won its race) leaves the writes to its successor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "io/conn.hpp"
#include "io/waker.hpp"
#include "tls/codec/error.hpp"
#include "tls/handshake/engine_connection.hpp"

namespace vexa::tls::stream {

using base::Result;

// The engine's refusal as a connection error: Io, of kind invalid data,
// with the engine's text.
base::BaseError engine_error(const codec::TlsError& error);

class RecordIo {
 public:
  RecordIo(handshake::EngineConnection connection, io::StreamConnPtr inner);
  RecordIo(RecordIo&&) = default;
  RecordIo& operator=(RecordIo&&) = delete;

  handshake::EngineConnection& connection() { return connection_; }
  io::StreamConn& inner() { return *inner_; }

  // Writes and reads until the handshake is over, then writes what it
  // left queued. A stream that ends first is Eof.
  io::Task<Result<>> handshake();

  // Whether take_plaintext would not have to wait: plaintext is buffered,
  // or the read side has ended (close_notify, end of the inner stream, a
  // stored failure).
  bool read_ready() const;
  // Receives until read_ready.
  io::Task<Result<>> fill();
  // Receives until read_ready or until plaintext was opened straight into
  // `out`: the count there, 0 when it was not used. Only for a read whose
  // outcome no race can drop (one without a deadline): bytes opened there
  // are gone from the connection.
  io::Task<Result<std::size_t>> fill_into(base::ByteSpan out);
  // Buffered plaintext into `out`: a count; 0 once the peer closed with
  // close_notify; Eof when the inner stream ended without one; the stored
  // failure.
  Result<std::size_t> take_plaintext(base::ByteSpan out);

  // Plaintext out: as much of `in` as the engine takes before the inner
  // connection accepts less than it is offered; the rest is for the next
  // call. Nothing taken: waits until something is.
  io::Task<Result<std::size_t>> write(base::ConstByteSpan in);
  // The same without waiting, over a kernel socket while no writer is at
  // work: as much of `in` as the engine takes, sealed and sent behind what
  // was queued before it as far as the socket takes them now. What the
  // socket left is queued for flush(). Nullopt, with nothing taken, when
  // the inner connection offers no such step or a writer holds it.
  std::optional<Result<std::size_t>> write_now(base::ConstByteSpan in);
  // Every queued record written.
  io::Task<Result<>> flush();
  // One close_notify (never a second), the queue written, then the inner
  // connection's write direction shut (or the connection closed when it
  // cannot shut one direction alone).
  io::Task<Result<>> close_write();

 private:
  // Holds the inner connection's write direction for one writer.
  class WriteTurn;

  // One read of the inner connection into the receive buffer and its
  // processing (application data opened into `reader_room` as far as it
  // goes, see record::Connection::process_new_packets): the count read, 0
  // at the end of the inner stream.
  io::Task<Result<std::size_t>> receive(base::ByteSpan reader_room = {});
  struct Sent {
    std::size_t written;
    // The inner connection took all it was offered.
    bool whole;
  };
  using Slices = std::array<base::ConstByteSpan, record::ChunkQueue::kMaxWriteSlices>;
  struct Front {
    std::span<const base::ConstByteSpan> records;
    std::size_t len;
  };
  // The queued records from the front, as many as a vectored write takes,
  // in `slices`.
  Front front_records(Slices& slices);
  // The queued records from the front in one gathered inner write.
  io::Task<Result<Sent>> write_front();
  // The queued records sent on `socket` without waiting: whether all went.
  Result<bool> send_now(io::KernelStream& socket);
  io::Task<> wait_write_turn();

  handshake::EngineConnection connection_;
  io::StreamConnPtr inner_;
  bool writing_ = false;
  io::WakerPtr write_idle_ = io::make_waker();
  bool inner_shut_ = false;
  // The last read filled all the room it had.
  bool streaming_ = false;
  // Plaintext bytes the last receive opened into its reader's room.
  std::size_t opened_into_reader_ = 0;
};

}  // namespace vexa::tls::stream
