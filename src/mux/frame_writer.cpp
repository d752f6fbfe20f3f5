#include "mux/frame_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "io/runtime.hpp"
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

bool FrameQueue::try_send_from(OutFrame& f) {
  const auto n = static_cast<std::int64_t>(f.body.len());
  if (!frames_.try_send_from(f)) return false;
  payload_.fetch_add(n);
  return true;
}

io::Task<bool> FrameQueue::send(OutFrame f) {
  const auto n = static_cast<std::int64_t>(f.body.len());
  if (!co_await frames_.send(std::move(f))) co_return false;
  payload_.fetch_add(n);
  co_return true;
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
  for (const OutFrame& f : frames_) {
    if (f.head_len > 0) parts_.push_back(f.head());
    if (f.split_head_len > 0) {
      parts_.push_back(f.body.data().first(f.split_at));
      parts_.push_back(f.split_head());
      parts_.push_back(f.body.data().subspan(f.split_at));
    } else if (!f.body.empty()) {
      parts_.push_back(f.body.data());
    }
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
    const auto ok = co_await batch.write_to(carrier);
    if (!ok) co_return false;
  }
  if (auto* half = carrier.as_close_write()) (void)co_await half->close_write();
  co_return true;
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
