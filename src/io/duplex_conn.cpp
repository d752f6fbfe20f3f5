#include "io/duplex_conn.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "io/waker.hpp"

namespace vexa::io {

namespace {

constexpr const char* kClosedText = "DuplexConn closed";

// Bytes in the order written, kept as the slices that were written so that
// a write is one copy and one allocation.
class ChunkQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push(ConstByteSpan in) {
    chunks_.emplace_back(in.begin(), in.end());
    size_ += in.size();
  }

  std::size_t pop_into(ByteSpan out) {
    std::size_t n = 0;
    while (n < out.size() && !chunks_.empty()) {
      auto& front = chunks_.front();
      const auto k = std::min(front.size() - head_, out.size() - n);
      std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(head_), k, out.begin() + static_cast<std::ptrdiff_t>(n));
      n += k;
      head_ += k;
      if (head_ == front.size()) {
        chunks_.pop_front();
        head_ = 0;
      }
    }
    size_ -= n;
    return n;
  }

 private:
  std::deque<base::Bytes> chunks_;
  std::size_t head_ = 0;  // bytes of the front chunk already read
  std::size_t size_ = 0;
};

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

Task<Result<std::optional<std::size_t>>> DuplexConn::take(ByteSpan out) {
  auto& h = *read_half_;
  for (;;) {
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
    if (result) co_return std::move(*result);
    co_await h.reader->wait();
  }
}

Task<Result<std::size_t>> DuplexConn::read(ByteSpan out) {
  auto r = co_await take(out);
  if (!r) co_return base::fail(r.error());
  co_return r->value_or(0);
}

Task<Result<>> DuplexConn::read_buffer(Buffer& buf) {
  // Straight into the free space: no temporary. A buffer without room with
  // bytes queued takes nothing and succeeds, as the relay expects.
  auto r = co_await take(buf.free_bytes());
  if (!r) co_return base::fail(r.error());
  if (!*r) co_return base::fail(BaseError::eof());
  buf.extend(**r);
  co_return Result<>{};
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
  auto& h = *write_half_;
  for (;;) {
    {
      std::lock_guard lock(h.mutex);
      if (h.state != Half::State::Open) co_return base::fail(BaseError::closed());
      if (in.empty()) co_return 0;
      if (h.bytes.size() < kDuplexHighWaterMark) {
        h.bytes.push(in);
        h.reader->wake();
        co_return in.size();
      }
      h.writer_waiting = true;
    }
    co_await h.writer->wait();
  }
}

Task<Result<>> DuplexConn::write_buffer(Buffer buf) {
  // `buf` lives in this frame and is released when the write ends, either way.
  auto r = co_await write(buf.data());
  if (!r) co_return base::fail(r.error());
  co_return Result<>{};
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
