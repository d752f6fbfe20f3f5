// The datagrams one step of a session seals, laid out back to back in
// buffers from the shared pool until they leave: a window's flush is then
// no allocation and no zero-fill per datagram, and a session between steps
// holds no buffer.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/buffer.hpp"

namespace vexa::kcp {

class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() { clear(); }

  // Room for one more datagram of exactly `size` bytes, which holds
  // whatever the buffer held before. Earlier datagrams stay where they are.
  base::ByteSpan add(std::size_t size);
  // Takes back the latest add (a datagram that could not be made).
  void drop_last();

  std::span<const base::ConstByteSpan> datagrams() const { return datagrams_; }
  bool empty() const { return datagrams_.empty(); }

  // Forgets the datagrams and gives the buffers back to the pool.
  void clear();

 private:
  std::vector<base::Bytes> chunks_;
  // Bytes taken in the newest chunk.
  std::size_t used_ = 0;
  std::vector<base::ConstByteSpan> datagrams_;
};

}  // namespace vexa::kcp
