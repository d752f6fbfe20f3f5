/*
 * Stores bytes as a list of chunks consumed from the front: `head_` picks the first live chunk,
 * `consumed_` counts what is gone of it, `len_` totals the unread bytes. Reads, consumes and
 * vectored writes all pass through drop(), which hands spent chunks to pop_front(). A chunk whose
 * `owned` is empty is a lent one, and `lent_` counts those so that own_lent() and first_lent() can
 * stop early.
 */
#include "tls/record/chunk_queue.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace vexa::tls::record {

namespace {

[[noreturn]] void consume_overrun() {
  std::fputs("illegal `BufRead::consume` usage\n", stderr);
  std::abort();
}

}  // namespace

std::size_t ChunkQueue::append(base::Bytes bytes) {
  const std::size_t n = bytes.size();
  // An empty vector would pass for a lent chunk that `lent_` never counted, and read() would spin
  // on it, since dropping 0 bytes pops nothing.
  if (n == 0) return 0;
  // The vector's storage moves with it: the view stays valid.
  const base::ConstByteSpan view(bytes);
  chunks_.push_back(Chunk{std::move(bytes), view});
  len_ += n;
  return n;
}

std::size_t ChunkQueue::append_lent(base::ConstByteSpan bytes) {
  if (bytes.empty()) return 0;
  chunks_.push_back(Chunk{{}, bytes});
  len_ += bytes.size();
  ++lent_;
  return bytes.size();
}

void ChunkQueue::own_lent() {
  for (std::size_t at = head_; lent_ > 0 && at < chunks_.size(); ++at) {
    Chunk& chunk = chunks_[at];
    if (!chunk.owned.empty()) continue;
    // Only the unread part is copied: a front of 100 bytes with 30 consumed becomes 70 owned
    // bytes, so `consumed_` must return to 0 while `len_` stays as it is.
    const base::ConstByteSpan rest = chunk.bytes.subspan(at == head_ ? consumed_ : 0);
    chunk.owned.assign(rest.begin(), rest.end());
    chunk.bytes = chunk.owned;
    if (at == head_) consumed_ = 0;
    --lent_;
  }
}

const std::uint8_t* ChunkQueue::first_lent() const {
  for (std::size_t at = head_; lent_ > 0 && at < chunks_.size(); ++at) {
    const Chunk& chunk = chunks_[at];
    if (chunk.owned.empty()) return chunk.bytes.data() + (at == head_ ? consumed_ : 0);
  }
  return nullptr;
}

base::ConstByteSpan ChunkQueue::fill() const {
  if (head_ == chunks_.size()) return {};
  return chunks_[head_].bytes.subspan(consumed_);
}

void ChunkQueue::pop_front() {
  Chunk& front = chunks_[head_];
  if (front.owned.empty()) --lent_;
  // Records are sealed into pooled buffers: they go back for the next.
  base::buf::release(std::move(front.owned));
  front.owned = base::Bytes();
  front.bytes = {};
  ++head_;
  consumed_ = 0;
  if (head_ == chunks_.size()) {
    chunks_.clear();
    head_ = 0;
  } else if (head_ >= 16 && head_ * 2 >= chunks_.size()) {
    // Erasing waits until at least half the list is spent, so no more chunks are moved than were
    // popped: with 40 chunks it happens at `head_` 20.
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// Needs n <= len_, which the callers ensure. With chunks of 10 and 20 bytes and 4 consumed,
// drop(9) pops the first for its 6 and leaves `consumed_` at 3. A chunk used up exactly is popped
// at once, so fill() is empty only when the queue is.
void ChunkQueue::drop(std::size_t n) {
  len_ -= n;
  while (n > 0) {
    const std::size_t left = chunks_[head_].bytes.size() - consumed_;
    if (n < left) {
      consumed_ += n;
      return;
    }
    n -= left;
    pop_front();
  }
}

std::size_t ChunkQueue::read(base::ByteSpan into) {
  std::size_t copied = 0;
  while (copied < into.size() && !empty()) {
    const base::ConstByteSpan front = fill();
    const std::size_t n = std::min(front.size(), into.size() - copied);
    std::copy_n(front.begin(), n, into.begin() + static_cast<std::ptrdiff_t>(copied));
    drop(n);
    copied += n;
  }
  return copied;
}

void ChunkQueue::consume(std::size_t n) {
  if (n > fill().size()) consume_overrun();
  drop(n);
}

std::size_t ChunkQueue::front_slices(std::span<base::ConstByteSpan> into) const {
  std::size_t count = 0;
  for (std::size_t at = head_; at < chunks_.size() && count < into.size(); ++at, ++count) {
    into[count] = count == 0 ? fill() : chunks_[at].bytes;
  }
  return count;
}

void ChunkQueue::consume_across(std::size_t n) {
  if (n > len_) consume_overrun();
  drop(n);
}

IoResult ChunkQueue::write_to(TransportWriter& writer) {
  if (empty()) return 0;
  std::array<base::ConstByteSpan, kMaxWriteSlices> slices;
  const std::size_t count = front_slices(slices);
  std::size_t offered = 0;
  for (std::size_t i = 0; i < count; ++i) offered += slices[i].size();
  auto written = writer.write_vectored(std::span(slices.data(), count));
  // A failed write consumes nothing; the next call offers the same bytes again.
  if (!written) return written;
  if (*written > offered) {
    // The count is capped at what was offered, as chunks beyond the slices were never shown to the
    // writer.
    drop(offered);
    return std::unexpected(base::IoError::with_message(
        base::IoErrorKind::Other,
        "illegal write_vectored return value (" + std::to_string(*written) + " > " + std::to_string(offered) + ")"));
  }
  drop(*written);
  return written;
}

}  // namespace vexa::tls::record
