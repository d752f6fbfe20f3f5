#include "mux/frame_writer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "io/kernel_write.hpp"
#include "io/syscall_step.hpp"
#include "io/runtime.hpp"
#include "relay/pipe_pool.hpp"
#include "stream/stream_io.hpp"

namespace vexa::mux {

namespace {

// What one gathered write carries at most: enough to fill a loopback
// socket's send buffer in one call, few enough parts for any iovec limit.
constexpr std::size_t kBatchFrames = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;

}  // namespace

void OutFrame::set_body(base::ConstByteSpan payload) {
  body = base::Buffer::with_size(payload.size());
  if (!payload.empty()) (void)body.write(payload);
}

OutFrame OutFrame::whole(base::Bytes bytes) {
  OutFrame f;
  f.body = base::Buffer::from_bytes(std::move(bytes));
  return f;
}

std::size_t OutFrame::parts(std::array<base::ConstByteSpan, 4>& out) const {
  std::size_t count = 0;
  std::size_t skip = sent;
  const auto add = [&](base::ConstByteSpan part) {
    if (skip >= part.size()) {
      skip -= part.size();
      return;
    }
    out[count++] = part.subspan(skip);
    skip = 0;
  };
  add(head());
  if (split_head_len > 0) {
    add(body.data().first(split_at));
    add(split_head());
    add(body.data().subspan(split_at));
  } else {
    add(body.data());
  }
  return count;
}

bool FrameQueue::try_send_from(OutFrame& f) {
  const auto n = static_cast<std::int64_t>(f.body.len());
  if (direct_) {
    // Counted under the lock, so that no direct write slips in between.
    std::lock_guard lock(direct_mutex_);
    if (!frames_.try_send_from(f)) return false;
    ++unwritten_;
  } else if (!frames_.try_send_from(f)) {
    return false;
  }
  payload_.fetch_add(n);
  return true;
}

io::Task<bool> FrameQueue::send(OutFrame f) {
  const auto n = static_cast<std::int64_t>(f.body.len());
  // Counted before the wait for room: a direct write meanwhile would pass
  // it. An abort of the wait unwinds the count too.
  struct Unwritten {
    FrameQueue* q;
    explicit Unwritten(FrameQueue* queue) : q(queue) {
      if (q) {
        std::lock_guard lock(q->direct_mutex_);
        ++q->unwritten_;
      }
    }
    ~Unwritten() {
      if (q) q->written(1);
    }
  } counted(direct_ ? this : nullptr);
  if (!co_await frames_.send(std::move(f))) co_return false;
  counted.q = nullptr;
  payload_.fetch_add(n);
  co_return true;
}

std::optional<std::size_t> FrameQueue::send_now_locked(std::span<const base::ConstByteSpan> parts, std::size_t total) {
  if (!direct_open_locked()) return std::nullopt;
  // A failure is left for the writer to meet, and to end the session with.
  const auto took = io::write_now_gathered(*direct_, parts);
  if (!took || !*took || **took == 0) {
    if (total == 0) return std::size_t{0};
    return std::nullopt;
  }
  return **took;
}

FrameQueue::Direct FrameQueue::queue_rest_locked(OutFrame& rest) {
  // Nothing else is queued, and nothing can be while the lock is held.
  const auto n = static_cast<std::int64_t>(rest.body.len());
  if (!frames_.try_send_from(rest)) return Direct::kFailed;
  ++unwritten_;
  payload_.fetch_add(n);
  return Direct::kWritten;
}

namespace {

std::size_t total_of(std::span<const base::ConstByteSpan> parts) {
  std::size_t total = 0;
  for (const base::ConstByteSpan part : parts) total += part.size();
  return total;
}

}  // namespace

bool take_from_pipe(int pipe_r, base::ByteSpan out) {
  while (!out.empty()) {
    const auto got = io::syscall_step([&] { return ::read(pipe_r, out.data(), out.size()); });
    if (!got || !*got || **got == 0) return false;
    out = out.subspan(**got);
  }
  return true;
}

FrameQueue::Direct FrameQueue::splice_now(base::ConstByteSpan head, int pipe_r, std::size_t n) {
  if (!direct_) return Direct::kQueue;
  std::lock_guard lock(direct_mutex_);
  if (!direct_open_locked()) return Direct::kQueue;
  const int fd = direct_->native_handle();
  // Corked until the payload follows, so that head and payload leave in
  // one segment.
  const auto took_head = io::write_step(*direct_, [&] {
    return ::send(fd, head.data(), head.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
  });
  // A failure is left for the writer to meet, and to end the session with.
  if (!took_head || !*took_head || **took_head == 0) return Direct::kQueue;
  const std::size_t head_sent = **took_head;
  std::size_t sent = 0;
  while (head_sent == head.size() && sent < n) {
    const auto put = io::write_step(*direct_, [&] {
      return relay::splice_nonblocking(pipe_r, fd, n - sent);
    });
    if (!put || !*put || **put == 0) break;
    sent += **put;
  }
  if (sent == n) return Direct::kWritten;
  // The head waits corked for a payload that now comes from the writer,
  // which may wait for room first: a socket whose queue is all corked
  // sends nothing, so room would never come. Pushed out now.
  const int off = 0;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  // The frame's rest, out of the pipe, goes ahead of every other frame.
  const std::size_t head_rest = head.size() - head_sent;
  OutFrame rest;
  rest.body = base::Buffer::with_size(head_rest + (n - sent));
  (void)rest.body.write(head.subspan(head_sent));
  if (!take_from_pipe(pipe_r, rest.body.free_bytes().first(n - sent))) return Direct::kFailed;
  rest.body.extend(n - sent);
  return queue_rest_locked(rest);
}

FrameQueue::Direct FrameQueue::write_now(OutFrame& f) {
  if (!direct_) return Direct::kQueue;
  std::array<base::ConstByteSpan, 4> parts{};
  const auto held = std::span(parts.data(), f.parts(parts));
  const std::size_t total = total_of(held);
  std::lock_guard lock(direct_mutex_);
  const auto took = send_now_locked(held, total);
  if (!took) return Direct::kQueue;
  if (*took == total) return Direct::kWritten;
  f.sent += static_cast<std::uint32_t>(*took);
  return queue_rest_locked(f);
}

FrameQueue::Direct FrameQueue::write_now(std::span<const base::ConstByteSpan> parts) {
  if (!direct_) return Direct::kQueue;
  const std::size_t total = total_of(parts);
  std::lock_guard lock(direct_mutex_);
  const auto took = send_now_locked(parts, total);
  if (!took) return Direct::kQueue;
  if (*took == total) return Direct::kWritten;
  // The caller's bytes are its own again once this returns: the rest is
  // copied, from where the socket stopped.
  OutFrame rest;
  rest.body = base::Buffer::with_size(total - *took);
  std::size_t skip = *took;
  for (const base::ConstByteSpan part : parts) {
    const std::size_t k = std::min(skip, part.size());
    skip -= k;
    if (k < part.size()) (void)rest.body.write(part.subspan(k));
  }
  return queue_rest_locked(rest);
}

void FrameQueue::written(std::size_t n) {
  if (!direct_ || n == 0) return;
  std::lock_guard lock(direct_mutex_);
  unwritten_ -= std::min(n, unwritten_);
}

void FrameQueue::hold_direct() {
  if (!direct_) return;
  std::lock_guard lock(direct_mutex_);
  ++unwritten_;
}

void FrameQueue::end_direct() {
  if (!direct_) return;
  std::lock_guard lock(direct_mutex_);
  direct_ended_ = true;
}

io::Task<bool> FrameQueue::send_data(OutFrame f) {
  while (payload_.load() >= kPayloadRoom && !frames_.is_closed()) co_await room_->wait();
  co_return co_await send(std::move(f));
}

std::optional<OutFrame> FrameQueue::try_recv() {
  auto f = frames_.try_recv();
  if (f) taken(*f);
  return f;
}

io::Task<std::optional<OutFrame>> FrameQueue::recv() {
  auto f = co_await frames_.recv();
  if (f) taken(*f);
  co_return f;
}

void FrameQueue::close() {
  frames_.close();
  room_->wake();
}

// Waiters wake once the payload falls through half the room, not at every
// frame taken: each wake-up resumes every waiting writer (one per busy
// stream), and the writer takes a whole batch at a time anyway. A waiter
// saw the payload at the full room, so it is woken by the fall that
// follows.
void FrameQueue::taken(const OutFrame& f) {
  const auto n = static_cast<std::int64_t>(f.body.len());
  if (n == 0) return;
  const std::int64_t before = payload_.fetch_sub(n);
  if (before >= kPayloadRoom / 2 && before - n < kPayloadRoom / 2) room_->wake();
}

bool FrameBatch::add(OutFrame f) {
  bytes_ += f.head_len + f.split_head_len + f.body.len();
  frames_.push_back(std::move(f));
  return frames_.size() < kBatchFrames && bytes_ < kBatchBytes;
}

io::Task<base::Result<>> FrameBatch::write_to(io::StreamConn& carrier) {
  parts_.clear();
  std::array<base::ConstByteSpan, 4> parts{};
  for (const OutFrame& f : frames_) {
    const std::size_t count = f.parts(parts);
    parts_.insert(parts_.end(), parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
  }
  auto written = co_await io::write_all_gathered(carrier, parts_);
  parts_.clear();
  frames_.clear();
  bytes_ = 0;
  co_return written;
}

io::Task<bool> write_frames(FrameQueue& frames, io::StreamConn& carrier) {
  FrameBatch batch;
  for (;;) {
    auto f = co_await frames.recv();
    if (!f) break;
    for (bool room = batch.add(std::move(*f)); room;) {
      auto more = frames.try_recv();
      if (!more) break;
      room = batch.add(std::move(*more));
    }
    const std::size_t count = batch.size();
    const auto ok = co_await batch.write_to(carrier);
    if (!ok) co_return false;
    frames.written(count);
  }
  frames.end_direct();
  if (auto* half = carrier.as_close_write()) (void)co_await half->close_write();
  co_return true;
}

io::Task<> turn_after_write(const FrameQueue& q) {
  if (q.writes_direct())
    co_await io::asio::post(co_await io::asio::this_coro::executor, io::asio::use_awaitable);
}

void queue_soon(FrameQueue& frames, OutFrame f, const io::asio::any_io_executor& ex, std::shared_ptr<void> keep) {
  if (frames.is_closed() || frames.try_send_from(f)) return;
  io::spawn_detached_task(ex, [](FrameQueue& q, OutFrame f, std::shared_ptr<void> keep) -> io::Task<> {
    (void)co_await q.send(std::move(f));
    keep.reset();
  }(frames, std::move(f), std::move(keep)));
}

io::Task<bool> skip_bytes(io::StreamRead& in, std::size_t n) {
  std::array<std::uint8_t, 4096> scratch{};
  while (n > 0) {
    const std::size_t k = std::min(n, scratch.size());
    const auto ok = co_await stream::read_full(in, base::ByteSpan(scratch).first(k));
    if (!ok) co_return false;
    n -= k;
  }
  co_return true;
}

}  // namespace vexa::mux
