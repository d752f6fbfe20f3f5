/*
 * Checks read deadlines from the bottom up: the one-shot notifier, the timer that fires it, then
 * the stream and packet wrappers, which time a read out while the inner read goes on in the
 * background. A typical stream test lets a read time out or wait, has the peer write, and expects
 * a later read to return those bytes. The fixtures put a recording or in-memory connection under
 * the wrapper, so a test can see or control the inner side. Where a reader must be blocked while
 * the deadline changes, it runs as a Spawned task and settle() gives it time to get there.
 */
#include "io/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "conn_test_util.hpp"
#include "io/deadline_conn.hpp"
#include "io/duplex_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::io {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::read_buffer_text;
using test::read_text;
using test::ScopeExit;
using test::settle;
using test::Spawned;
using test::TapConn;
using test::text_of;
using test::write_text;

// True only for a failure of kind `k`. A success is false without error() being touched, so a read
// that unexpectedly succeeds fails the expectation instead of reading an absent error.
template <class T>
bool is_kind(const Result<T>& r, BaseError::Kind k) {
  return !r && r.error().is(k);
}

TEST(DeadlineNotifier, FiresOnceAndRefusesLateWaiters) {
  testing::TestRuntime t;
  t.run([]() -> Task<> {
    DeadlineNotifier n;
    auto w = make_waker();
    EXPECT_TRUE(n.register_waker(w));
    // Registering the same waker again is accepted; a single wait below is enough for both.
    EXPECT_TRUE(n.register_waker(w));
    n.fire();
    co_await w->wait();  // woken by the fire
    EXPECT_TRUE(n.fired());
    // A refusal tells the caller not to wait: the fire has already happened and would not wake
    // this waker.
    EXPECT_FALSE(n.register_waker(make_waker()));
    n.fire();  // harmless
  }());
}

TEST(Deadline, SetArmsFiresAndClears) {
  testing::TestRuntime t;
  Deadline d(t.runtime_ptr());
  t.run([&]() -> Task<> {
    EXPECT_TRUE(d.notifier()->register_waker(make_waker()));  // no deadline: waits may block

    // A zero duration must have fired by the time set() returns, as nothing is awaited before the
    // check below.
    d.set(Duration::zero());
    auto fired = d.notifier();
    EXPECT_FALSE(fired->register_waker(make_waker()));
    d.set(Duration::zero());
    EXPECT_EQ(d.notifier(), fired);  // firing again keeps the notifier

    d.set(std::nullopt);  // a fresh notifier: new waits block again
    EXPECT_NE(d.notifier(), fired);
    EXPECT_TRUE(d.notifier()->register_waker(make_waker()));

    auto w = make_waker();
    d.set(20ms);
    // Taken after set(): the notifier from before it may have been replaced, as the inequality
    // checks in this test show.
    auto armed = d.notifier();
    EXPECT_TRUE(armed->register_waker(w));
    co_await w->wait();
    EXPECT_TRUE(armed->fired());

    d.set(20ms);  // replaced again, then cleared before it passes
    auto cleared = d.notifier();
    EXPECT_NE(cleared, armed);
    d.set(std::nullopt);
    d.set(Duration::max());  // far beyond the clock's range: no overflow
    // Five times the cleared 20 ms, so a timer that survived the clearing would have fired by now.
    // The last check covers the notifier of the Duration::max() deadline: an overflow into the
    // past would show there as a fire.
    co_await settle(100ms);
    EXPECT_FALSE(cleared->fired());
    EXPECT_FALSE(d.notifier()->fired());
  }());
}

// A runtime whose sleeps end only when the test opens their gate and do not
// notice aborts, as a timer task already past its sleep would not.
class GateRuntime final : public Runtime {
 public:
  // Keeps only a reference, so the real runtime must outlive this one.
  explicit GateRuntime(Runtime& real) : real_(real) {}

  // Both spawn functions wrap the task in tracked(), so the end of a timer task shows in ended()
  // and wakes `changed`.
  TaskHandle spawn(Task<> task) override { return real_.spawn(tracked(ended_, changed, std::move(task))); }
  TaskHandle spawn_on(asio::any_io_executor ex, Task<> task) override {
    return real_.spawn_on(std::move(ex), tracked(ended_, changed, std::move(task)));
  }
  Task<> spawn_blocking(std::move_only_function<void()> job) override { return real_.spawn_blocking(std::move(job)); }
  bool is_multi_thread() const override { return true; }
  Duration now() const override { return real_.now(); }
  // Ignores the duration and waits for a gate of its own. `gate` is a local share, so nothing of
  // this runtime is touched after the wait.
  Task<> sleep(Duration) override {
    auto gate = make_waker();
    {
      std::lock_guard lock(mutex_);
      // Stored before `changed` is woken, so a test that wakes up finds this sleep counted in
      // sleeps().
      gates_.push_back(gate);
    }
    changed->wake();
    // From here on the filter maps each cancellation request to none, so an abort of the timer
    // task cannot unwind the wait below; without it the aborted timer would end at once and the
    // late wake-up could not be staged.
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    co_await gate->wait();
  }

  // Woken when a sleep starts or a task ends.
  WakerPtr changed = make_waker();
  // Counts the sleeps ever started, not those still running: gates are never removed, so a sleep
  // keeps its index.
  std::size_t sleeps() {
    std::lock_guard lock(mutex_);
    return gates_.size();
  }
  std::size_t ended() const { return ended_->load(); }
  // `i` is the order in which the sleeps started, from 0. Wait until sleeps() exceeds `i` first,
  // since at() throws for a gate that does not exist yet.
  void open(std::size_t i) {
    std::lock_guard lock(mutex_);
    gates_.at(i)->wake();
  }

 private:
  // Holds no `this`: a task still sleeping when the test ends is destroyed
  // with the io_context, after this runtime.
  static Task<> tracked(std::shared_ptr<std::atomic<std::size_t>> ended, WakerPtr changed, Task<> task) {
    // Runs however the task ends: by returning, by an exception or when its frame is destroyed.
    // The captured references point to this coroutine's parameters, which outlive its locals. The
    // count goes up before the wake, so the woken test sees it.
    ScopeExit on_end{[&] {
      ++*ended;
      changed->wake();
    }};
    co_await std::move(task);
  }

  Runtime& real_;
  std::mutex mutex_;
  std::vector<WakerPtr> gates_;
  std::shared_ptr<std::atomic<std::size_t>> ended_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Stages the race between a replaced timer and its successor. Gate 0 belongs to the 1 s timer and
// gate 1 to the 1 h timer; opening 0 must leave the current notifier alone, opening 1 must fire
// it. The durations never elapse, since GateRuntime ignores them. Each loop rechecks its count
// because `changed` is woken for starts and ends alike.
TEST(Deadline, TimerOfAnEarlierSetDoesNotFireTheNewDeadline) {
  testing::TestRuntime t;
  auto gates = std::make_shared<GateRuntime>(t.runtime());
  Deadline d(gates);
  t.run([&]() -> Task<> {
    d.set(1s);
    while (gates->sleeps() < 1) co_await gates->changed->wait();
    d.set(1h);  // aborts the first timer, which sleeps on regardless
    while (gates->sleeps() < 2) co_await gates->changed->wait();
    // Taken after the second set(), so this is the notifier a read would now wait on.
    auto n = d.notifier();
    gates->open(0);
    while (gates->ended() < 1) co_await gates->changed->wait();
    EXPECT_FALSE(n->fired());
    // Registered before gate 1 opens; once the notifier has fired it would be refused.
    auto w = make_waker();
    EXPECT_TRUE(n->register_waker(w));
    gates->open(1);
    co_await w->wait();
    EXPECT_TRUE(n->fired());
  }());
}

// A DeadlineConn over a tap over one end of a pair; the test is the peer.
struct DeadlineFixture {
  // Declared first and so destroyed last: the connections go while the runtime still exists.
  testing::TestRuntime t;
  std::unique_ptr<DuplexConn> peer;
  // A plain pointer into what `conn` wraps. The constructor's own share ends with it, so this
  // relies on `conn` keeping one; do not use it after resetting `conn`.
  TapConn* tap = nullptr;
  std::unique_ptr<DeadlineConn> conn;

  DeadlineFixture() {
    auto [near, far] = DuplexConn::pair();
    peer = std::move(far);
    auto owned = std::make_shared<TapConn>(std::move(near));
    tap = owned.get();
    conn = std::make_unique<DeadlineConn>(owned, t.runtime_ptr());
  }
  // Waits until `n` inner reads have been unwound by an abort.
  Task<> reads_unwound(int n) {
    while (tap->reads_unwound.load() < n) co_await tap->read_done->wait();
  }
};

// Of the deadline setters called here, the general one and the write one both show up at the tap
// in order. The reads split "abc" by room: 2 bytes give "ab", the next read gets "c".
TEST(DeadlineConn, WithoutDeadlineEverythingGoesToInner) {
  DeadlineFixture f;
  f.t.run([&]() -> Task<> {
    EXPECT_TRUE(f.conn->set_deadline(Duration::zero()));  // the inner's business, not a read deadline
    co_await write_text(*f.peer, "abc");
    EXPECT_EQ(*co_await read_text(*f.conn, 2), "ab");
    EXPECT_EQ(*co_await read_buffer_text(*f.conn, 10), "c");
    co_await write_text(*f.conn, "out");
    EXPECT_EQ(*co_await read_text(*f.peer, 10), "out");
    co_await f.peer->close_write();
    EXPECT_TRUE(is_kind(co_await read_buffer_text(*f.conn, 10), BaseError::Kind::Eof));
    EXPECT_EQ(f.conn->local_addr(), f.tap->local);
    EXPECT_EQ(f.conn->remote_addr(), f.tap->remote);
    // The tap hands out itself here, so equality means the wrapper passes on the inner's
    // half-close rather than one of its own.
    EXPECT_TRUE(f.conn->as_close_write() == f.tap);
    EXPECT_TRUE(f.conn->set_write_deadline(1s));
  }());
  EXPECT_EQ(f.tap->deadlines(), (std::vector<OptDuration>{Duration::zero(), 1s}));
}

TEST(DeadlineConn, TimedOutReadLosesNoBytes) {
  DeadlineFixture f;
  f.t.run([&]() -> Task<> {
    EXPECT_TRUE(f.conn->set_read_deadline(Duration::zero()));
    auto r = co_await read_text(*f.conn, 64);
    CO_ASSERT_TRUE(is_kind(r, BaseError::Kind::Timeout));
    EXPECT_EQ(r.error().message(), "i/o timeout");
    // Written only after the timeout, so the bytes reach the inner read that the timed-out call
    // left running.
    co_await write_text(*f.peer, "abc");
    EXPECT_TRUE(f.conn->set_read_deadline(std::nullopt));
    EXPECT_EQ(*co_await read_text(*f.conn, 64), "abc");  // what the background read got
  }());
}

// Ten kept bytes go out as 4, 4, 0 and 2: "0123", "4567", nothing for the buffer without room,
// then "89". With none left, the passed deadline counts again and the last read times out.
TEST(DeadlineConn, KeptBytesAreHandedOutInPiecesAfterTheDeadline) {
  DeadlineFixture f;
  f.t.run([&]() -> Task<> {
    f.conn->set_read_deadline(Duration::zero());
    EXPECT_TRUE(is_kind(co_await read_text(*f.conn, 64), BaseError::Kind::Timeout));
    co_await write_text(*f.peer, "0123456789");
    // Needed because the deadline has already passed: a read that came before the bytes were kept
    // would time out instead of returning them.
    co_await f.tap->read_done->wait();  // the background read has them now
    // The deadline has passed, yet kept bytes are no wait.
    EXPECT_EQ(*co_await read_text(*f.conn, 4), "0123");
    EXPECT_EQ(*co_await read_buffer_text(*f.conn, 4), "4567");
    auto full = Buffer::with_size(0);
    EXPECT_TRUE(co_await f.conn->read_buffer(full));  // no room: nothing taken
    EXPECT_EQ(*co_await read_text(*f.conn, 64), "89");
    EXPECT_TRUE(is_kind(co_await read_text(*f.conn, 64), BaseError::Kind::Timeout));
  }());
}

TEST(DeadlineConn, EndOfStreamSeenByTheBackgroundRead) {
  DeadlineFixture f;
  f.t.run([&]() -> Task<> {
    f.conn->set_read_deadline(Duration::zero());
    EXPECT_TRUE(is_kind(co_await read_buffer_text(*f.conn, 64), BaseError::Kind::Timeout));
    co_await f.peer->close_write();
    co_await f.tap->read_done->wait();
    // The end of the stream is an outcome kept like bytes, so it is reported although the deadline
    // has passed.
    auto r = co_await read_buffer_text(*f.conn, 64);
    EXPECT_TRUE(is_kind(r, BaseError::Kind::Eof));
  }());
}

TEST(DeadlineConn, DeadlinePassingWhileAReadWaits) {
  DeadlineFixture f;
  f.t.run([&]() -> Task<> {
    f.conn->set_read_deadline(30ms);
    EXPECT_TRUE(is_kind(co_await read_text(*f.conn, 64), BaseError::Kind::Timeout));

    // Set anew while a read waits: the new deadline fires the same wait.
    f.conn->set_read_deadline(30s);
    // Runs as its own task because this one must change the deadline while the read is blocked.
    Spawned<Result<std::string>> reader(f.t.runtime(), read_text(*f.conn, 64));
    co_await settle();
    EXPECT_FALSE(reader.ended());
    f.conn->set_read_deadline(Duration::zero());
    auto r = co_await reader.join();
    // Checks the outer optional, empty if the reader was aborted, before the read's own result
    // inside it is looked at.
    CO_ASSERT_TRUE(r);
    EXPECT_TRUE(is_kind(*r, BaseError::Kind::Timeout));
  }());
}

TEST(DeadlineConn, ClearingTheDeadlineLetsAWaitingReadGoOn) {
  DeadlineFixture f;
  f.t.run([&]() -> Task<> {
    f.conn->set_read_deadline(30ms);
    Spawned<Result<std::string>> reader(f.t.runtime(), read_text(*f.conn, 64));
    // No settle() before this: its 50 ms would outlast the 30 ms deadline and the reader would
    // time out first.
    f.conn->set_read_deadline(std::nullopt);
    co_await settle(150ms);  // well past the cleared deadline
    EXPECT_FALSE(reader.ended());
    co_await write_text(*f.peer, "late");
    auto r = co_await reader.join();
    CO_ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "late");
  }());
}

TEST(DeadlineConn, DeadlineDuringADirectReadSwitchesToPassthrough) {
  DeadlineFixture f;
  f.t.run([&]() -> Task<> {
    // No read deadline has been set yet, so this read goes straight to the inner connection and
    // there is no background read that a later deadline could leave behind.
    Spawned<Result<std::string>> reader(f.t.runtime(), read_text(*f.conn, 64));
    co_await settle();  // waiting on the inner connection itself
    EXPECT_TRUE(f.conn->set_read_deadline(5s));
    co_await write_text(*f.peer, "one");
    auto r = co_await reader.join();
    CO_ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "one");
    // From now on deadlines are the inner's: the pair ignores them, so a
    // zero deadline no longer times reads out.
    EXPECT_TRUE(f.conn->set_read_deadline(Duration::zero()));
    Spawned<Result<std::string>> second(f.t.runtime(), read_text(*f.conn, 64));
    // Time for a wrongly applied zero deadline to end the read before "two" is written.
    co_await settle();
    co_await write_text(*f.peer, "two");
    auto r2 = co_await second.join();
    CO_ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ(**r2, "two");
  }());
  // Both deadlines reached the tap, including the one set while the direct read was in flight.
  EXPECT_EQ(f.tap->deadlines(), (std::vector<OptDuration>{5s, Duration::zero()}));
}

// Close must end the inner read by aborting it, as the tap records the close but does not pass it
// on. Both cases expect the Closed error: a blocked reader gets it right away, otherwise the next
// read does.
TEST(DeadlineConn, CloseEndsTheReadAndAbortsTheBackgroundRead) {
  for (bool read_waiting : {true, false}) {
    SCOPED_TRACE(read_waiting ? "read waiting" : "no read waiting");
    DeadlineFixture f;
    f.tap->forward_close = false;  // only the abort can end the inner read
    f.t.run([&]() -> Task<> {
      Result<std::string> r;
      if (read_waiting) {
        f.conn->set_read_deadline(30s);
        Spawned<Result<std::string>> reader(f.t.runtime(), read_text(*f.conn, 64));
        co_await settle();
        EXPECT_TRUE(f.conn->close());
        auto joined = co_await reader.join();
        CO_ASSERT_TRUE(joined);
        r = std::move(*joined);
      } else {
        f.conn->set_read_deadline(Duration::zero());
        EXPECT_TRUE(is_kind(co_await read_text(*f.conn, 64), BaseError::Kind::Timeout));
        EXPECT_TRUE(f.conn->close());
        r = co_await read_text(*f.conn, 64);  // the next read gets it
      }
      CO_ASSERT_TRUE(is_kind(r, BaseError::Kind::Closed));
      EXPECT_EQ(r.error().message(), "use of closed network connection");
      // Would wait forever if the background read were not aborted.
      co_await f.reads_unwound(1);
      // The close is still the last call the tap saw, so no new inner read was started after it.
      EXPECT_EQ(f.tap->calls().back(), "close");
    }());
  }
}

TEST(DeadlineConn, AbortingTheReaderKeepsTheBackgroundRead) {
  DeadlineFixture f;
  f.t.run([&]() -> Task<> {
    f.conn->set_read_deadline(30s);
    Spawned<Result<std::string>> reader(f.t.runtime(), read_text(*f.conn, 64));
    co_await settle();
    reader.abort();
    // join() gives nullopt for an aborted task, so false here means the abort took effect.
    EXPECT_FALSE(co_await reader.join());
    co_await write_text(*f.peer, "kept");
    EXPECT_EQ(*co_await read_text(*f.conn, 64), "kept");
    // No inner read was unwound, so "kept" came through without the abort of the reader reaching
    // the background read.
    EXPECT_EQ(f.tap->reads_unwound.load(), 0);
  }());
}

TEST(DeadlineConn, WaitReadableWaitsOnTheInnerUnlessBytesAreKept) {
  // An idle wrapped stream must not look readable, or every idle relay over
  // it would hold a buffer; bytes kept by a timed-out read are ready.
  DeadlineFixture f;
  f.t.run([&]() -> Task<> {
    Spawned<Result<>> idle(f.t.runtime(), f.conn->wait_readable());
    co_await settle();
    EXPECT_FALSE(idle.ended());
    co_await write_text(*f.peer, "x");
    auto r = co_await idle.join();
    CO_ASSERT_TRUE(r && *r);
    // The wait only reported readiness; the byte is still there to be read.
    EXPECT_EQ(*co_await read_text(*f.conn, 8), "x");
  }());
  DeadlineFixture g;  // a fresh tap: no read_done left over from above
  g.t.run([&]() -> Task<> {
    g.conn->set_read_deadline(Duration::zero());
    EXPECT_TRUE(is_kind(co_await read_text(*g.conn, 8), BaseError::Kind::Timeout));
    co_await write_text(*g.peer, "kept");
    co_await g.tap->read_done->wait();  // the background read holds "kept"
    // The background read has drained the inner stream, so waiting on that would block; success
    // must come from the kept bytes.
    EXPECT_TRUE(co_await g.conn->wait_readable());
    auto kept = co_await read_text(*g.conn, 8);
    CO_ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "kept");
  }());
}

TEST(DeadlineConn, KernelStreamOnlyWhileNothingIsKeptAndNoDeadlineIsSet) {
  // The relay splices between bare sockets; through this wrapper that is
  // right only while a read here would go straight to the socket.
  struct FakeKernel final : KernelStream {
    // The members are mere stubs: the test compares the address of this object and never does I/O
    // through it.
    int native_handle() const override { return 7; }
    Task<Result<>> wait_readable() override { co_return Result<>{}; }
    Task<Result<>> wait_writable() override { co_return Result<>{}; }
    std::uint32_t readiness_mark(Direction) const override { return 0; }
    void would_block(Direction, std::uint32_t) override {}
    bool closed() const override { return false; }
  } kernel;
  DeadlineFixture f;
  f.tap->kernel = &kernel;
  EXPECT_EQ(f.conn->kernel_stream(), &kernel);
  f.conn->set_read_deadline(10s);
  EXPECT_EQ(f.conn->kernel_stream(), nullptr);
  // No read was made under the 10 s deadline, so no background read exists and clearing it is
  // enough to expose the kernel stream again.
  f.conn->set_read_deadline(std::nullopt);
  EXPECT_EQ(f.conn->kernel_stream(), &kernel);
  f.t.run([&]() -> Task<> {
    f.conn->set_read_deadline(Duration::zero());
    EXPECT_TRUE(is_kind(co_await read_text(*f.conn, 8), BaseError::Kind::Timeout));
  }());
  // Clearing is not enough this time: the timed-out read left a background read behind, which
  // would compete with a splice for the same bytes.
  f.conn->set_read_deadline(std::nullopt);
  EXPECT_EQ(f.conn->kernel_stream(), nullptr);  // the background read still runs
}

// An in-memory datagram source: packets queued by the test, each read once.
class FakePacketConn final : public PacketConn {
 public:
  void push(std::string_view payload, SocksAddr from) {
    {
      std::lock_guard lock(mutex_);
      packets_.emplace_back(bytes_of(payload), std::move(from));
    }
    waker_->wake();
  }

  // Waits for a whole packet, then copies what fits. With 10 bytes and room for 4, n is 4 and the
  // other 6 are dropped with the local buffer.
  Task<Result<SocksAddr>> read_packet(Buffer& buf) override {
    auto r = co_await wait_read_packet();
    if (!r) co_return base::fail(r.error());
    auto data = r->first.data();
    const auto n = std::min(data.size(), buf.free_len());
    std::copy_n(data.begin(), n, buf.free_bytes().begin());
    buf.extend(n);
    co_return r->second;
  }
  Task<Result<std::pair<Buffer, SocksAddr>>> wait_read_packet() override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Checked before the queue, so packets still queued at the close are not delivered.
        if (closed_) co_return base::fail(BaseError::closed());
        if (!packets_.empty()) {
          // Moves the packet out before pop_front() destroys the queue's element.
          auto [bytes, from] = std::move(packets_.front());
          packets_.pop_front();
          co_return std::pair{Buffer::from_bytes(std::move(bytes)), std::move(from)};
        }
      }
      // The lock's scope has ended here; push() and close() need the mutex to make the progress
      // this loop waits for.
      co_await waker_->wait();
    }
  }
  Task<Result<>> write_packet(Buffer, SocksAddr) override { co_return Result<>{}; }
  Result<> close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    // Makes a blocked wait_read_packet() look again and find `closed_` set.
    waker_->wake();
    return {};
  }
  std::optional<SocketAddr> local_addr() const override { return std::nullopt; }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  // Deadlines are accepted and ignored, so a timeout seen in the packet tests comes from the
  // wrapper.
  Result<> set_deadline(OptDuration) override { return {}; }
  Result<> set_read_deadline(OptDuration) override { return {}; }
  Result<> set_write_deadline(OptDuration) override { return {}; }
  CloseWrite* as_close_write() override { return nullptr; }

 private:
  // Guards `packets_` and `closed_`.
  std::mutex mutex_;
  std::deque<std::pair<base::Bytes, SocksAddr>> packets_;
  bool closed_ = false;
  WakerPtr waker_ = make_waker();
};

struct PacketFixture {
  testing::TestRuntime t;
  std::shared_ptr<FakePacketConn> inner = std::make_shared<FakePacketConn>();
  // Initialized from `inner` and `t`, so it must stay declared after both.
  DeadlinePacketConn conn{inner, t.runtime_ptr()};
  const SocksAddr from1 = SocksAddr::from_ip(base::IpAddr::v4(10, 0, 0, 1), 53);
  const SocksAddr from2 = SocksAddr::from_host_port("example.com", 443);
};

TEST(DeadlinePacketConn, KeptPacketIsCutToTheBuffer) {
  PacketFixture f;
  f.t.run([&]() -> Task<> {
    f.conn.set_read_deadline(Duration::zero());
    auto buf = Buffer::with_size(4);
    EXPECT_TRUE(is_kind(co_await f.conn.read_packet(buf), BaseError::Kind::Timeout));
    f.inner->push("0123456789", f.from1);
    f.inner->push("next", f.from2);
    f.conn.set_read_deadline(std::nullopt);
    // Reuses the buffer of the timed-out read, which must have left it empty for all 4 bytes to
    // fit now.
    auto src = co_await f.conn.read_packet(buf);
    CO_ASSERT_TRUE(src);
    EXPECT_EQ(*src, f.from1);
    EXPECT_EQ(text_of(buf.data()), "0123");  // the rest of that packet is gone
    // Returns the second packet, not "456789": a datagram that was cut is never continued by a
    // later read.
    auto next = co_await f.conn.wait_read_packet();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(text_of(next->first.data()), "next");
    EXPECT_EQ(next->second, f.from2);
  }());
}

TEST(DeadlinePacketConn, KeptPacketBecomesItsOwnBuffer) {
  PacketFixture f;
  f.t.run([&]() -> Task<> {
    f.conn.set_read_deadline(Duration::zero());
    EXPECT_TRUE(is_kind(co_await f.conn.wait_read_packet(), BaseError::Kind::Timeout));
    f.inner->push("datagram", f.from2);
    f.conn.set_read_deadline(std::nullopt);
    auto r = co_await f.conn.wait_read_packet();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(text_of(r->first.data()), "datagram");
    EXPECT_EQ(r->first.start(), 0u);
    // The length of "datagram": the buffer is sized to the payload, with no space in front of or
    // behind it.
    EXPECT_EQ(r->first.capacity(), 8u);
    EXPECT_FALSE(r->first.pooled());
    EXPECT_EQ(r->second, f.from2);
  }());
}

TEST(DeadlinePacketConn, CloseEndsAWaitingRead) {
  PacketFixture f;
  f.t.run([&]() -> Task<> {
    // Far longer than the test needs, so it is the close and not the deadline that ends the read.
    f.conn.set_read_deadline(30s);
    Spawned<Result<std::pair<Buffer, SocksAddr>>> reader(f.t.runtime(), f.conn.wait_read_packet());
    co_await settle();
    EXPECT_TRUE(f.conn.close());
    auto r = co_await reader.join();
    CO_ASSERT_TRUE(r);
    EXPECT_TRUE(is_kind(*r, BaseError::Kind::Closed));
  }());
}

}  // namespace
}  // namespace vexa::io
