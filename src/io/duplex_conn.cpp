#include "io/duplex_conn.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "io/waker.hpp"

namespace vexa::io {

namespace {

constexpr const char* kClosedText = "DuplexConn closed";

// Bytes in the order written, kept as the slices that were written: a
// write of a span is one copy and one allocation, a buffer handed over
// whole is queued as it is, so the pair adds no copy of its own to the
// reader's.
class ChunkQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push(Buffer buf) {
    size_ += buf.len();
    chunks_.push_back(std::move(buf));
  }

  std::size_t pop_into(ByteSpan out) {
    std::size_t n = 0;
    while (n < out.size() && !chunks_.empty()) {
      Buffer& front = chunks_.front();
      const auto k = std::min(front.len(), out.size() - n);
      std::memcpy(out.data() + n, front.data().data(), k);
      n += k;
      front.advance(k);
      if (front.empty()) chunks_.pop_front();
    }
    size_ -= n;
    return n;
  }

 private:
  std::deque<Buffer> chunks_;
  std::size_t size_ = 0;
};

// A written buffer mostly filled is queued as it is; one that holds a few
// bytes in a large room is copied out, so that many small writes cannot pin
// rooms far beyond the bytes the high-water mark counts.
bool worth_keeping(const Buffer& buf) { return buf.len() >= buf.capacity() / 2; }

}  // namespace

// One direction of a pair, shared by the end that writes it and the end
// that reads it.
struct DuplexConn::Half {
  enum class State { Open, Finished, Failed };

  std::mutex mutex;
  ChunkQueue bytes;
  State state = State::Open;
  std::string failure;  // the reader's error text in Failed
  bool writer_waiting = false;
  WakerPtr reader = make_waker();
  WakerPtr writer = make_waker();

  // Leaves Open for `to` (no change once it has left) and wakes both sides:
  // the reader sees the new end, a waiting writer fails.
  void end(State to, const char* text = "") {
    {
      std::lock_guard lock(mutex);
      if (state == State::Open) {
        state = to;
        failure = text;
      }
    }
    reader->wake();
    writer->wake();
  }
};

std::pair<std::unique_ptr<DuplexConn>, std::unique_ptr<DuplexConn>> DuplexConn::pair() {
  auto h1 = std::make_shared<Half>();
  auto h2 = std::make_shared<Half>();
  return {std::make_unique<DuplexConn>(h2, h1), std::make_unique<DuplexConn>(h1, h2)};
}

DuplexConn::DuplexConn(std::shared_ptr<Half> read_half, std::shared_ptr<Half> write_half)
    : read_half_(std::move(read_half)), write_half_(std::move(write_half)) {}

DuplexConn::~DuplexConn() { (void)close(); }

std::optional<Result<std::optional<std::size_t>>> DuplexConn::try_take(ByteSpan out) {
  auto& h = *read_half_;
  bool wake_writer = false;
  std::optional<Result<std::optional<std::size_t>>> result;
  {
    std::lock_guard lock(h.mutex);
    if (!h.bytes.empty()) {
      const auto n = h.bytes.pop_into(out);
      if (h.writer_waiting && h.bytes.size() < kDuplexHighWaterMark) {
        h.writer_waiting = false;
        wake_writer = true;
      }
      result.emplace(n);
    } else if (h.state == Half::State::Finished) {
      result.emplace(std::nullopt);
    } else if (h.state == Half::State::Failed) {
      result.emplace(base::fail(BaseError::message(h.failure)));
    }
  }
  if (wake_writer) h.writer->wake();
  return result;
}

// The reads take what is queued in their own frame, a coroutine frame less
// per read than a shared waiting step would cost.
Task<Result<std::size_t>> DuplexConn::read(ByteSpan out) {
  for (;;) {
    if (auto r = try_take(out)) {
      if (!*r) co_return base::fail(r->error());
      co_return r->value().value_or(0);
    }
    co_await read_half_->reader->wait();
  }
}

Task<Result<>> DuplexConn::read_buffer(Buffer& buf) {
  // Straight into the free space: no temporary. A buffer without room with
  // bytes queued takes nothing and succeeds, as the relay expects.
  for (;;) {
    if (auto r = try_take(buf.free_bytes())) {
      if (!*r) co_return base::fail(r->error());
      if (!r->value()) co_return base::fail(BaseError::eof());
      buf.extend(*r->value());
      co_return Result<>{};
    }
    co_await read_half_->reader->wait();
  }
}

Task<Result<>> DuplexConn::wait_readable() {
  auto& h = *read_half_;
  for (;;) {
    {
      std::lock_guard lock(h.mutex);
      if (!h.bytes.empty() || h.state != Half::State::Open) co_return Result<>{};
    }
    co_await h.reader->wait();
  }
}

Task<Result<std::size_t>> DuplexConn::write(ConstByteSpan in) {
  if (in.empty()) {
    std::lock_guard lock(write_half_->mutex);
    if (write_half_->state != Half::State::Open) co_return base::fail(BaseError::closed());
    co_return 0;
  }
  auto r = co_await write_buffer(Buffer::from_bytes(base::Bytes(in.begin(), in.end())));
  if (!r) co_return base::fail(r.error());
  co_return in.size();
}

Task<Result<>> DuplexConn::write_buffer(Buffer buf) {
  if (!worth_keeping(buf)) buf = Buffer::from_bytes(base::Bytes(buf.data().begin(), buf.data().end()));
  auto& h = *write_half_;
  for (;;) {
    {
      std::lock_guard lock(h.mutex);
      if (h.state != Half::State::Open) co_return base::fail(BaseError::closed());
      if (buf.empty()) co_return Result<>{};
      if (h.bytes.size() < kDuplexHighWaterMark) {
        h.bytes.push(std::move(buf));
        h.reader->wake();
        co_return Result<>{};
      }
      h.writer_waiting = true;
    }
    co_await h.writer->wait();
  }
}

Result<> DuplexConn::close() {
  write_half_->end(Half::State::Finished);
  read_half_->end(Half::State::Failed, kClosedText);
  return {};
}

Task<Result<>> DuplexConn::close_write() {
  write_half_->end(Half::State::Finished);
  co_return Result<>{};
}

}  // namespace vexa::io
