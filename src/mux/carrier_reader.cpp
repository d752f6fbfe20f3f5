#include "mux/carrier_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "io/kernel_read.hpp"
#include "io/syscall_step.hpp"
#include "relay/pipe_pool.hpp"

namespace vexa::mux {

CarrierReader::~CarrierReader() { drop_buffer(); }

void CarrierReader::drop_buffer() {
  if (buf_.capacity() > 0) base::buf::release(std::move(buf_));
  buf_ = {};
  pos_ = end_ = 0;
}

std::size_t CarrierReader::took_ahead(const std::optional<base::Result<std::size_t>>& got) {
  // Only a destination that is full waits.
  if (!got) return 0;
  if (!*got || **got == 0) {
    // Bytes the pipe was known to hold are lost: the carrier's stream with
    // them.
    ended_ = true;
    ahead_.reset();
    return 0;
  }
  ahead_->held -= **got;
  if (ahead_->held == 0) ahead_.reset();
  return **got;
}

std::size_t CarrierReader::take_ahead(base::ByteSpan out) {
  const std::size_t want = std::min(out.size(), ahead());
  if (want == 0) return 0;
  return took_ahead(io::syscall_step([&] { return ::read(ahead_->read_fd(), out.data(), want); }));
}

bool CarrierReader::take_now(base::ByteSpan out) {
  if (buffered() + ahead() < out.size()) return false;
  std::size_t k = take_buffered(out);
  while (k < out.size()) {
    const std::size_t n = take_ahead(out.subspan(k));
    if (n == 0) return false;
    k += n;
  }
  return true;
}

io::Task<std::size_t> CarrierReader::read_some(base::ByteSpan into) {
  if (ended_) co_return std::size_t{0};
  if (ahead() > 0) {
    // What the carrier holds behind them is not known: the next read asks.
    drained_ = false;
    co_return take_ahead(into);
  }
  auto n = co_await carrier_.read(into);
  if (!n || *n == 0) {
    ended_ = true;
    co_return std::size_t{0};
  }
  drained_ = *n < into.size();
  co_return *n;
}

io::Task<> CarrierReader::settle() {
  if (!drained_) co_return;
  co_await wait_input();
}

io::Task<> CarrierReader::wait_input() {
  if (pos_ < end_ || ahead() > 0) co_return;
  drop_buffer();
  drained_ = true;
  // A failure here is the read's to report.
  if (!ended_) (void)co_await carrier_.wait_readable();
}

bool CarrierReader::direct_ready(base::ByteSpan direct) {
  io::KernelStream* socket = carrier_.kernel_stream();
  if (socket == nullptr || ended_ || pos_ < end_ || direct.empty() || socket->closed()) return false;
  // Bytes spliced ahead are read from their pipe, not into the read-ahead.
  if (ahead() == 0 && buf_.empty()) buf_ = base::buf::acquire(kBufferSize);
  pos_ = end_ = 0;
  return true;
}

std::size_t CarrierReader::read_scattered(std::span<const base::ByteSpan> parts) {
  auto got = io::read_now_scattered(*carrier_.kernel_stream(), parts);
  if (!got) return 0;
  if (!*got || **got == 0) {
    ended_ = true;
    return 0;
  }
  std::size_t room = 0;
  for (const base::ByteSpan part : parts) room += part.size();
  drained_ = **got < room;
  direct_lately_ = true;
  return **got;
}

std::size_t CarrierReader::read_direct(base::ByteSpan direct) {
  if (!direct_ready(direct)) return 0;
  if (ahead() > 0) {
    // They came off the carrier before anything a read of it would find.
    drained_ = false;
    direct_lately_ = true;
    return take_ahead(direct);
  }
  const std::array<base::ByteSpan, 2> parts{direct, base::ByteSpan(buf_).first(kDirectTail)};
  const std::size_t n = read_scattered(parts);
  if (n <= direct.size()) return n;
  end_ = n - direct.size();
  return direct.size();
}

std::size_t CarrierReader::read_direct_guessing(base::ByteSpan direct, std::size_t head_len, base::ByteSpan next) {
  const std::size_t behind = head_len + next.size();
  // Nothing is guessed into from the pipe ahead: its bytes go first, as
  // read_direct takes them.
  if (next.empty() || head_len == 0 || behind + kDirectTail > kBufferSize || ahead() > 0) return read_direct(direct);
  if (!direct_ready(direct)) return 0;
  const base::ByteSpan room(buf_);
  const std::array<base::ByteSpan, 4> parts{direct, room.first(head_len), next, room.subspan(behind, kDirectTail)};
  const std::size_t n = read_scattered(parts);
  if (n <= direct.size()) return n;
  const std::size_t k = n - direct.size();
  if (k <= head_len) {
    end_ = k;
    return direct.size();
  }
  // Only the head is buffered until the guess is settled.
  end_ = head_len;
  const std::size_t got = std::min(k - head_len, next.size());
  guess_ = {head_len, next, got, k - head_len - got};
  return direct.size();
}

void CarrierReader::settle_guess(std::size_t claimed) {
  const Guess g = std::exchange(guess_, Guess{});
  if (g.head_len == 0) return;
  const std::size_t left = g.got - std::min(claimed, g.got);
  // The bytes left in `next` go just before those the room behind it took
  // (which came only when `next` was filled), or behind the head.
  const std::size_t start = g.head_len + (g.tail > 0 ? g.next.size() - left : 0);
  if (left > 0) std::memcpy(buf_.data() + start, g.next.data() + (g.got - left), left);
  end_ = start + left + g.tail;
  // The head was taken: what is buffered starts with the bytes left.
  if (pos_ == g.head_len) pos_ = start;
}

bool CarrierReader::peek(base::ByteSpan out) const {
  if (buffered() < out.size()) return false;
  std::memcpy(out.data(), buf_.data() + pos_, out.size());
  return true;
}

std::size_t CarrierReader::splice_into(int pipe_fd, std::size_t len) {
  io::KernelStream* socket = carrier_.kernel_stream();
  if (socket == nullptr || ended_ || pos_ < end_ || len == 0 || socket->closed()) return 0;
  const int from = socket->native_handle();
  if (ahead() == 0) {
    // Without a pipe of its own (descriptor limits) the carrier goes
    // straight into the caller's, up to `len`.
    if (std::optional<relay::PipeLease> lease = relay::PipeLease::take()) ahead_.emplace(std::move(*lease));
    const int into = ahead_ ? ahead_->write_fd() : pipe_fd;
    const std::size_t want = ahead_ ? kAheadFill : len;
    auto got = io::read_step(*socket, [&] { return relay::splice_nonblocking(from, into, want); });
    if (!got || !*got || **got == 0) {
      ahead_.reset();
      if (got) ended_ = true;
      return 0;
    }
    drained_ = **got < want;
    if (!ahead_) return **got;
    ahead_->held = **got;
  }
  // Pipe to pipe: only `pipe_fd` being full stops it.
  return took_ahead(io::syscall_step([&] {
    return relay::splice_nonblocking(ahead_->read_fd(), pipe_fd, std::min(len, ahead_->held));
  }));
}

io::Task<bool> CarrierReader::refill() {
  co_await settle();
  if (buf_.empty()) buf_ = base::buf::acquire(kBufferSize);
  pos_ = end_ = 0;
  // Behind a payload read to its place the next frame is most likely one
  // more such: its head is all the read-ahead needs, the payload behind it
  // goes straight where it belongs too.
  std::size_t room = std::exchange(direct_lately_, false) ? kDirectTail : buf_.size();
  if (const std::size_t limit = std::exchange(refill_limit_, 0)) room = std::min(room, limit);
  end_ = co_await read_some(base::ByteSpan(buf_).first(room));
  co_return end_ > 0;
}

io::Task<std::size_t> CarrierReader::read_direct_soon(base::ByteSpan direct) {
  std::size_t n = read_direct(direct);
  if (n == 0 && !ended_) {
    co_await wait_input();
    n = read_direct(direct);
  }
  co_return n;
}

io::Task<bool> CarrierReader::read_exact(base::ByteSpan out) { return read_exact(out, false); }

io::Task<bool> CarrierReader::read_payload(base::ByteSpan out) { return read_exact(out, true); }

io::Task<bool> CarrierReader::read_exact(base::ByteSpan out, bool payload) {
  while (!out.empty()) {
    if (pos_ == end_) {
      if (payload && out.size() > kDirectTail && reads_direct()) {
        const std::size_t n = co_await read_direct_soon(out);
        if (ended_) co_return false;
        if (n > 0) {
          out = out.subspan(n);
          continue;
        }
      }
      // A body at least half a buffer long goes straight where it belongs.
      if (out.size() >= kBufferSize / 2) {
        co_await settle();
        const std::size_t n = co_await read_some(out);
        if (n == 0) co_return false;
        out = out.subspan(n);
        continue;
      }
      if (!co_await refill()) co_return false;
    }
    out = out.subspan(take_buffered(out));
  }
  co_return true;
}

std::size_t CarrierReader::take_buffered(base::ByteSpan out) {
  const std::size_t k = std::min(out.size(), end_ - pos_);
  if (k == 0) return 0;
  std::memcpy(out.data(), buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

io::Task<bool> CarrierReader::fill() {
  if (pos_ < end_) co_return true;
  co_return co_await refill();
}

io::Task<bool> CarrierReader::skip(std::size_t n) {
  while (n > 0) {
    if (pos_ == end_ && !co_await refill()) co_return false;
    const std::size_t k = std::min(n, end_ - pos_);
    pos_ += k;
    n -= k;
  }
  co_return true;
}

}  // namespace vexa::mux
