// A queue of owned byte vectors read from the front: the records waiting
// for the transport, or the plaintext waiting for the application. An
// empty queue holds no storage but its list's (every connection has
// several, idle most of the time). A chunk's bytes stay where they are
// while later chunks are appended, so a writer may hand the front's bytes
// to a write that completes later and consume them then. A chunk may also
// be lent: bytes the queue points at, owned and kept in place by whoever
// lent them, until they are consumed or the queue is told to own them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include <optional>

#include "base/buffer.hpp"
#include "tls/record/transport.hpp"

namespace vexa::tls::record {

class ChunkQueue {
 public:
  // Slices handed to one vectored write: many small records, one call.
  static constexpr std::size_t kMaxWriteSlices = 64;

  explicit ChunkQueue(std::optional<std::size_t> limit = std::nullopt) : limit_(limit) {}
  // A copy would point at the original's storage.
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;
  ChunkQueue(ChunkQueue&&) = default;
  ChunkQueue& operator=(ChunkQueue&&) = default;

  // Takes `bytes` whole (the limit is the caller's to consult); returns the
  // count appended. An empty vector is not stored.
  std::size_t append(base::Bytes bytes);
  // Queues `bytes` where they are; the lender keeps them unchanged until
  // they are consumed or own_lent() has copied them. Returns the count.
  std::size_t append_lent(base::ConstByteSpan bytes);
  // Copies every lent chunk into storage of the queue's own.
  void own_lent();
  // The first unconsumed lent byte, null when nothing lent is queued.
  const std::uint8_t* first_lent() const;
  std::size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  // More than the limit is queued.
  bool is_full() const { return limit_ && len_ > *limit_; }

  // Copies from the front into `into`; returns the count copied.
  std::size_t read(base::ByteSpan into);
  // The unconsumed part of the front vector (empty when the queue is).
  base::ConstByteSpan fill() const;
  // Drops n bytes from the front; n beyond what fill() shows is a caller
  // fault and stops the program.
  void consume(std::size_t n);
  // The unconsumed bytes from the front on, a slice per chunk, as many as
  // `into` holds: the count filled. They stay where they are until
  // consumed, whatever is appended meanwhile.
  std::size_t front_slices(std::span<base::ConstByteSpan> into) const;
  // Drops n bytes from the front across chunks; n beyond len() is a caller
  // fault and stops the program.
  void consume_across(std::size_t n);

  // One vectored write of up to 64 slices from the front; the count the
  // writer took is consumed. Returns 0 without writing when empty.
  IoResult write_to(TransportWriter& writer);

 private:
  void drop(std::size_t n);
  void pop_front();

  // Its bytes are `owned`'s, or lent ones while `owned` is empty.
  struct Chunk {
    base::Bytes owned;
    base::ConstByteSpan bytes;
  };

  // Chunks before `head_` are consumed and empty.
  std::vector<Chunk> chunks_;
  std::size_t head_ = 0;
  std::size_t consumed_ = 0;
  std::size_t len_ = 0;
  std::size_t lent_ = 0;  // lent chunks not yet consumed
  std::optional<std::size_t> limit_;
};

}  // namespace vexa::tls::record
