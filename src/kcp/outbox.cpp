#include "kcp/outbox.hpp"

#include <algorithm>

namespace vexa::kcp {
namespace {

// Entries of the datagram list kept across steps: a few flushes' worth,
// so that a bulk sender does not grow it again each flush while an idle
// session keeps little.
constexpr std::size_t kKeptEntries = 256;
// Each datagram starts on a cache line, as one of its own would: the
// cipher and the kernel's copy run on aligned bytes.
constexpr std::size_t kAlign = 64;

}  // namespace

base::ByteSpan Outbox::add(std::size_t size) {
  used_ = (used_ + kAlign - 1) / kAlign * kAlign;
  if (chunks_.empty() || used_ > chunks_.back().size() || chunks_.back().size() - used_ < size) {
    // A datagram longer than a pooled buffer gets one of its own size.
    chunks_.push_back(base::buf::acquire(std::max(size, base::buf::kMaxClassSize)));
    used_ = 0;
  }
  const base::ByteSpan room = base::ByteSpan(chunks_.back()).subspan(used_, size);
  used_ += size;
  datagrams_.push_back(room);
  return room;
}

void Outbox::drop_last() {
  if (datagrams_.empty()) return;
  used_ -= datagrams_.back().size();
  datagrams_.pop_back();
}

void Outbox::clear() {
  for (auto& chunk : chunks_) base::buf::release(std::move(chunk));
  chunks_.clear();
  used_ = 0;
  datagrams_.clear();
  if (datagrams_.capacity() > kKeptEntries) datagrams_ = {};
}

}  // namespace vexa::kcp
