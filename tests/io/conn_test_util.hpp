// Helpers shared by the connection tests: byte/text conversion, a task
// whose result can be awaited later, and TapConn, a recording wrapper.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "io/waker.hpp"
#include "support/bytes.hpp"
#include "support/co_assert.hpp"
#include "support/test_runtime.hpp"

namespace vexa::io::test {

using testing::bytes_of;
using testing::text_of;

// Gives a task that should be blocked (or one on another strand) the time to
// get there, so that a wrong "it completed" shows; never needed for
// correctness.
inline Task<> settle(std::chrono::milliseconds d = std::chrono::milliseconds(50)) { return testing::pause(d); }

struct ScopeExit {
  std::function<void()> f;
  ~ScopeExit() { f(); }
};

inline Task<Result<std::size_t>> write_text(StreamConn& c, std::string_view s) {
  auto b = bytes_of(s);
  co_return co_await c.write(b);
}

// One read into a slice of `room` bytes, as text.
inline Task<Result<std::string>> read_text(StreamConn& c, std::size_t room) {
  base::Bytes b(room);
  auto r = co_await c.read(b);
  if (!r) co_return base::fail(r.error());
  co_return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*r));
}

// One read_buffer into a fresh buffer of `room` bytes, as text.
inline Task<Result<std::string>> read_buffer_text(StreamConn& c, std::size_t room) {
  auto buf = Buffer::with_size(room);
  auto r = co_await c.read_buffer(buf);
  if (!r) co_return base::fail(r.error());
  co_return text_of(buf.data());
}

// Reads until `n` bytes have arrived (or an error / the end of the stream).
inline Task<std::string> read_exactly(StreamConn& c, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    auto r = co_await read_text(c, n - out.size());
    if (!r || r->empty()) break;
    out += *r;
  }
  co_return out;
}

// A task started now whose result is awaited later; join() gives nullopt
// when the task was aborted.
template <class T>
class Spawned {
 public:
  Spawned(Spawner& rt, Task<T> task) : handle_(rt.spawn(run(state_, std::move(task)))) {}

  Task<std::optional<T>> join() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) co_return std::move(state_->value);
      }
      co_await state_->done->wait();
    }
  }
  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }
  void abort() { handle_.abort(); }

 private:
  struct State {
    mutable std::mutex mutex;
    std::optional<T> value;
    bool ended = false;
    WakerPtr done = make_waker();
  };
  static Task<> run(std::shared_ptr<State> s, Task<T> task) {
    ScopeExit on_end{[s] {
      {
        std::lock_guard lock(s->mutex);
        s->ended = true;
      }
      s->done->wake();
    }};
    auto v = co_await std::move(task);
    std::lock_guard lock(s->mutex);
    s->value.emplace(std::move(v));
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();  // before handle_: run() needs it
  TaskHandle handle_;
};

// Forwards I/O to an inner stream and records every call. Addresses and
// the kernel view are fixed values so that forwarding of them shows.
class TapConn final : public StreamConn, public CloseWrite {
 public:
  explicit TapConn(StreamConnPtr inner) : inner_(std::move(inner)) {}

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<OptDuration> deadlines() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }

  // Woken whenever a read of the inner stream has completed or unwound.
  WakerPtr read_done = make_waker();
  // Reads that were unwound (their task aborted) before completing.
  std::atomic<int> reads_unwound{0};
  // When false, close() is recorded but not passed on, so that only an
  // abort can end a read in flight.
  bool forward_close = true;
  std::optional<SocketAddr> local{SocketAddr{base::IpAddr::v4(127, 0, 0, 1), 1000}};
  std::optional<SocketAddr> remote{SocketAddr{base::IpAddr::v4(127, 0, 0, 2), 2000}};
  KernelStream* kernel = nullptr;

  Task<Result<std::size_t>> read(ByteSpan out) override {
    note("read");
    co_return co_await observed(inner_->read(out));
  }
  Task<Result<>> read_buffer(Buffer& buf) override {
    note("read_buffer");
    co_return co_await observed(inner_->read_buffer(buf));
  }
  Task<Result<std::size_t>> write(ConstByteSpan in) override {
    note("write");
    return inner_->write(in);
  }
  Task<Result<>> write_buffer(Buffer buf) override {
    note("write_buffer");
    return inner_->write_buffer(std::move(buf));
  }
  Result<> close() override {
    note("close");
    return forward_close ? inner_->close() : Result<>{};
  }
  std::optional<SocketAddr> local_addr() const override {
    note("local_addr");
    return local;
  }
  std::optional<SocketAddr> remote_addr() const override {
    note("remote_addr");
    return remote;
  }
  Result<> set_deadline(OptDuration d) override { return note_deadline("set_deadline", d); }
  Result<> set_read_deadline(OptDuration d) override { return note_deadline("set_read_deadline", d); }
  Result<> set_write_deadline(OptDuration d) override { return note_deadline("set_write_deadline", d); }
  CloseWrite* as_close_write() override {
    note("as_close_write");
    return this;
  }
  Task<Result<>> close_write() override {
    note("close_write");
    auto* cw = inner_->as_close_write();
    if (cw == nullptr) co_return base::fail(BaseError::not_support());
    co_return co_await cw->close_write();
  }
  Task<Result<>> wait_readable() override {
    note("wait_readable");
    return inner_->wait_readable();
  }
  KernelStream* kernel_stream() override {
    note("kernel_stream");
    return kernel;
  }

 private:
  template <class T>
  Task<T> observed(Task<T> op) {
    bool completed = false;
    ScopeExit mark{[&] {
      if (completed) return;
      ++reads_unwound;
      read_done->wake();
    }};
    auto r = co_await std::move(op);
    completed = true;
    read_done->wake();
    co_return r;
  }
  void note(const char* what) const {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(what);
  }
  Result<> note_deadline(const char* what, OptDuration d) {
    note(what);
    std::lock_guard lock(mutex_);
    deadlines_.push_back(d);
    return {};
  }

  StreamConnPtr inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  std::vector<OptDuration> deadlines_;
};

}  // namespace vexa::io::test
