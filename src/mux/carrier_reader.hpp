// CarrierReader: a session reader's view of its carrier. One read of the
// carrier takes as much as has arrived, up to a 64 KiB pooled buffer, and
// the frame heads and bodies in it are handed out from there: a frame no
// longer costs a system call for its head and another for its body.
//
// An idle session holds no buffer: once a read comes back short (the
// carrier is drained), the buffer goes back to the pool and the next
// refill first waits for the carrier to become readable.
#pragma once

#include <cstddef>

#include "base/buffer.hpp"
#include "io/conn.hpp"

namespace vexa::mux {

class CarrierReader {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  explicit CarrierReader(io::StreamConn& carrier) : carrier_(carrier) {}
  CarrierReader(const CarrierReader&) = delete;
  CarrierReader& operator=(const CarrierReader&) = delete;
  ~CarrierReader();

  // Fills all of `out`; false when the carrier fails or ends first.
  io::Task<bool> read_exact(base::ByteSpan out);
  // Reads and drops `n` bytes; false when the carrier fails or ends first.
  io::Task<bool> skip(std::size_t n);
  // Bytes read from the carrier and not handed out yet.
  std::size_t buffered() const { return end_ - pos_; }
  // Hands out up to out.size() of the buffered bytes, without reading the
  // carrier: the count.
  std::size_t take_buffered(base::ByteSpan out);
  // With nothing buffered, reads the carrier once; false when it fails or
  // ends.
  io::Task<bool> fill();

 private:
  io::Task<bool> refill();
  // After a short read, the buffer goes and the carrier is waited for.
  io::Task<> settle();
  // One read of the carrier into `into`: the count, 0 when it failed or
  // ended.
  io::Task<std::size_t> read_some(base::ByteSpan into);
  void drop_buffer();

  io::StreamConn& carrier_;
  base::Bytes buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool drained_ = true;
};

}  // namespace vexa::mux
