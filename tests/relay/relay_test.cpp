// The relay over scripted connections: how a direction ends, what the
// finishing step does to the destination, and what an idle direction holds.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "io/duplex_conn.hpp"
#include "io/parked_readable.hpp"
#include "io/waker.hpp"
#include "relay/relay.hpp"
#include "relay/traffic.hpp"
#include "support/test_runtime.hpp"

namespace vexa::relay {
namespace {

namespace asio = boost::asio;
using base::BaseError;
using base::Buffer;
using base::Result;
using io::Task;
using Kind = BaseError::Kind;

// One scripted read: bytes, a success that appends nothing, or a failure.
struct Nothing {};
using Step = std::variant<std::string, Nothing, BaseError>;

// A stream connection whose reads follow a script. Once the script has run
// out, reads wait (as a quiet peer would) until more is pushed or the
// connection is closed. Writes are recorded.
class ScriptConn final : public io::StreamConn, public io::CloseWrite {
 public:
  // The defaults describe a destination that accepts every write and can be half-closed. The tests
  // fill this by position, so the field order matters: view offered, write error, close-write
  // error.
  struct Options {
    bool offers_close_write = true;
    std::optional<BaseError> write_error;
    std::optional<BaseError> close_write_error;
  };

  ScriptConn() = default;
  explicit ScriptConn(std::vector<Step> script) : ScriptConn(std::move(script), Options{}) {}
  ScriptConn(std::vector<Step> script, Options options)
      : options_(std::move(options)), script_(script.begin(), script.end()) {}

  // The step is queued before the wake, so a reader that resumes and checks the script again finds
  // it there. Steps pushed while nothing is waiting stay in the queue for the next read.
  void push(Step step) {
    {
      std::lock_guard lock(mutex_);
      script_.push_back(std::move(step));
    }
    waker_->wake();
  }

  // Succeeds when a step is queued and also when the connection is closed: a close counts as
  // readable, and the read_buffer that follows is what reports the closed error.
  Task<Result<>> wait_readable() override {
    for (;;) {
      {
        // This lock sits in its own block so that it is released before the wait below. Holding it
        // while suspended would block push and close, the two calls that can end the wait.
        std::lock_guard lock(mutex_);
        if (!script_.empty() || closed_) co_return Result<>{};
        ++readable_waits_;
      }
      co_await waker_->wait();
      // Taken again only to undo the count, which makes readable_waits_ the number of waits in
      // progress and not a running total. The lock ends with the loop body, before the next pass
      // locks the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      --readable_waits_;
    }
  }

  // Consumes one script step per call. Text is appended to buf, an error is returned as the
  // failure, and Nothing falls through both branches to a success that leaves buf as it was.
  Task<Result<>> read_buffer(Buffer& buf) override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Records how much room the caller offered, not how much was read, so a test can check the
        // size of the relay's chunk buffer.
        largest_read_ = std::max(largest_read_, buf.free_len());
        if (!script_.empty()) {
          Step step = std::move(script_.front());
          script_.pop_front();
          if (auto* text = std::get_if<std::string>(&step)) {
            (void)buf.write({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
          } else if (auto* error = std::get_if<BaseError>(&step)) {
            co_return base::fail(*error);
          }
          co_return Result<>{};
        }
        // Checked only once the script is empty, so steps still queued at the time of a close are
        // delivered first and the closed error comes after them.
        if (closed_) co_return base::fail(BaseError::closed());
        // Counts reads that found nothing to deliver. Unlike readable_waits_ it is not lowered
        // again, so a zero at the end of a test means no read ever had to wait while holding its
        // buffer.
        ++idle_reads_;
      }
      co_await waker_->wait();
    }
  }

  // The span forms fail outright, so a relay that used them in place of the buffer forms would
  // show up as an error in these tests.
  Task<Result<std::size_t>> read(base::ByteSpan) override { co_return base::fail(BaseError::not_support()); }
  Task<Result<std::size_t>> write(base::ConstByteSpan) override { co_return base::fail(BaseError::not_support()); }

  // The scripted error is tested first and returned before anything is recorded, so a failed write
  // leaves written() unchanged. The lock may span the whole body because nothing here suspends.
  Task<Result<>> write_buffer(Buffer buf) override {
    std::lock_guard lock(mutex_);
    if (options_.write_error) co_return base::fail(*options_.write_error);
    if (closed_ || write_shut_) co_return base::fail(BaseError::closed());
    written_.append(reinterpret_cast<const char*>(buf.data().data()), buf.len());
    co_return Result<>{};
  }

  Task<Result<>> close_write() override {
    std::lock_guard lock(mutex_);
    // Set before the scripted error is considered, so write_shut() tells that the call was made
    // even when it reports failure. The "close-write error is dropped" case depends on this.
    write_shut_ = true;
    if (options_.close_write_error) co_return base::fail(*options_.close_write_error);
    co_return Result<>{};
  }

  // The wake lets a pending wait_readable or read_buffer see the flag. Without it, a direction
  // reading from a quiet peer would stay suspended after the other direction had closed this
  // connection.
  Result<> close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    waker_->wake();
    return {};
  }

  std::optional<base::SocketAddr> local_addr() const override { return std::nullopt; }
  std::optional<base::SocketAddr> remote_addr() const override { return std::nullopt; }
  Result<> set_deadline(io::OptDuration) override { return {}; }
  Result<> set_read_deadline(io::OptDuration) override { return {}; }
  Result<> set_write_deadline(io::OptDuration) override { return {}; }
  // A null view makes the relay fall back to a full close at end of stream, which the "no
  // close-write view closes" case checks.
  io::CloseWrite* as_close_write() override { return options_.offers_close_write ? this : nullptr; }

  std::string written() const { return locked(written_); }
  bool closed() const { return locked(closed_); }
  bool write_shut() const { return locked(write_shut_); }
  int idle_reads() const { return locked(idle_reads_); }
  int readable_waits() const { return locked(readable_waits_); }
  std::size_t largest_read() const { return locked(largest_read_); }

 private:
  // The field comes in by reference so that it is read after the lock is taken, and goes out as a
  // copy made before the lock is released. Passing it by value would read it unlocked.
  template <class T>
  T locked(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }

  Options options_;
  // Shared by both kinds of wait, which is why each of them loops and checks the script and the
  // closed flag again after waking.
  io::WakerPtr waker_ = io::make_waker();
  mutable std::mutex mutex_;
  std::deque<Step> script_;
  std::string written_;
  bool closed_ = false;
  bool write_shut_ = false;
  int idle_reads_ = 0;
  int readable_waits_ = 0;
  std::size_t largest_read_ = 0;
};

// Maps success to an empty optional, the same convention as DirectionCase::result, so the two can
// be compared directly.
std::optional<Kind> kind_of(const Result<>& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

// One row of the table: what a yields, how b behaves as the destination, and the state expected of
// b after the relay has ended.
struct DirectionCase {
  const char* name;
  std::vector<Step> source;
  ScriptConn::Options destination;
  std::string delivered;
  std::optional<Kind> result;  // none: success
  bool destination_closed;
  bool destination_write_shut;
};

// a's script drives a -> b; b ends at once, so b -> a only shuts a's write.
TEST(RelayDirection, EndsAsItsSourceOrDestinationSays) {
  const BaseError eof = BaseError::eof();
  const ScriptConn::Options plain;
  const ScriptConn::Options no_close_write{false, std::nullopt, std::nullopt};
  // Keeps the close-write view available, so a destination found closed with its write side not
  // shut shows that the relay chose a full close because of the error.
  const auto failing_write = [](BaseError e) { return ScriptConn::Options{true, e, std::nullopt}; };
  const ScriptConn::Options failing_close_write{true, std::nullopt, BaseError::message("no")};
  const std::vector<DirectionCase> cases = {
      {"end of stream half-closes",
       {std::string("hello "), std::string("world"), eof},
       plain,
       "hello world",
       {},
       false,
       true},
      {"no close-write view closes", {std::string("abc"), eof}, no_close_write, "abc", {}, true, false},
      {"empty reads are read again",
       {Nothing{}, Nothing{}, std::string("x"), Nothing{}, std::string("y"), eof},
       plain,
       "xy",
       {},
       false,
       true},
      {"source closed", {std::string("ab"), BaseError::closed()}, plain, "ab", Kind::Closed, true, false},
      {"source timed out", {std::string("ab"), BaseError::timeout()}, plain, "ab", Kind::Timeout, true, false},
      {"write fails",
       {std::string("ab"), eof},
       failing_write(BaseError::message("boom")),
       "",
       Kind::Message,
       true,
       false},
      {"eof from a write stays an error",
       {std::string("ab"), eof},
       failing_write(BaseError::eof()),
       "",
       Kind::Eof,
       true,
       false},
      {"close-write error is dropped", {std::string("ab"), eof}, failing_close_write, "ab", {}, false, true},
  };
  vexa::testing::TestRuntime t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn a(c.source);
    // The queued eof is delivered even if a failing a -> b closes b first, because read_buffer
    // looks at the script before the closed flag. That is why b_to_a is expected to succeed in
    // every row, whichever direction finishes first.
    ScriptConn b({eof}, c.destination);
    RelayResults r = t.run(relay_streams(a, b));
    // For "write fails", a yields "ab", b's write returns the Message error, and the eof behind it
    // no longer matters: a_to_b is Message, nothing is delivered, and b is closed without a
    // half-close.
    EXPECT_EQ(kind_of(r.a_to_b), c.result);
    EXPECT_TRUE(r.b_to_a.has_value());
    EXPECT_EQ(b.written(), c.delivered);
    EXPECT_EQ(b.closed(), c.destination_closed);
    EXPECT_EQ(b.write_shut(), c.destination_write_shut);
    EXPECT_TRUE(a.write_shut());
    // Even where a -> b fails, a itself must stay open: only the destination of the failing
    // direction is closed, and b -> a ended normally.
    EXPECT_FALSE(a.closed());
    // The largest room offered by any read of a, so the relay's chunk buffer has exactly 65536
    // bytes free at its fullest offer.
    EXPECT_EQ(a.largest_read(), 65536u);
  }
}

// A failing side closes the other one, which ends the opposite direction
// even though its peer never sends anything.
TEST(RelayPair, FailureClosesTheOtherSideAndEndsBoth) {
  vexa::testing::TestRuntime t;
  ScriptConn a({BaseError::timeout()});
  // With an empty script b would wait forever, so the relay can return here only if a's timeout
  // closes b and wakes its reader. That reader then fails with Closed, which in turn closes a as
  // the destination of b -> a.
  ScriptConn b;
  RelayResults r = t.run(relay_streams(a, b));
  EXPECT_EQ(kind_of(r.a_to_b), Kind::Timeout);
  EXPECT_EQ(kind_of(r.b_to_a), Kind::Closed);
  EXPECT_TRUE(b.closed());
  EXPECT_TRUE(a.closed());
}

// Goes to the back of the current executor's queue, so handlers that are already ready, such as
// the relay's directions, get to run before the caller resumes.
asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Idle directions wait for readability without starting a read, so they
// hold no chunk buffer; traffic pushed later still flows both ways.
TEST(RelayPair, IdleDirectionsHoldNoBuffer) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t;
  ScriptConn a;
  ScriptConn b;
  auto drive = [&]() -> asio::awaitable<void> {
    // Yields until both directions are parked. The bound turns a relay that does not wait this way
    // into failed expectations instead of an endless loop.
    for (int i = 0; i < 10000 && (a.readable_waits() == 0 || b.readable_waits() == 0); ++i) co_await yield_once();
    // These are EXPECT checks so that the pushes below still run after a failure; without the eof
    // steps the relay would not end and the test would hang.
    EXPECT_EQ(a.readable_waits(), 1);
    EXPECT_EQ(b.readable_waits(), 1);
    EXPECT_EQ(a.idle_reads() + b.idle_reads(), 0);
    a.push(std::string("ping"));
    a.push(BaseError::eof());
    b.push(std::string("pong"));
    b.push(BaseError::eof());
  };
  // The lambda's captures live in the closure, not in the coroutine frame. Calling it inside the
  // argument of t.run keeps the closure alive until the run has finished.
  RelayResults r =
      t.run([&]() -> asio::awaitable<RelayResults> { co_return co_await (relay_streams(a, b) && drive()); }());
  EXPECT_TRUE(r.a_to_b.has_value());
  EXPECT_TRUE(r.b_to_a.has_value());
  EXPECT_EQ(b.written(), "ping");
  EXPECT_EQ(a.written(), "pong");
  // Checked again after the traffic: a direction must go back to waiting for readability once its
  // bytes are forwarded, not start a read that finds nothing.
  EXPECT_EQ(a.idle_reads() + b.idle_reads(), 0);
}

// Two in-memory pairs joined by the relay: bulk traffic both ways at once,
// each side's half-close reaching the other after the last byte.
TEST(RelayPair, JoinsTwoInMemoryPairsBothWays) {
  using namespace boost::asio::experimental::awaitable_operators;
  using testing::receive_pattern;
  using testing::send_pattern;
  // 3158073 bytes, which is 48 chunks of 65536 plus 12345, so the size is not a whole number of
  // relay chunks and the tail must be carried too.
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 12345;
  vexa::testing::TestRuntime t;
  auto [client, relay_a] = io::DuplexConn::pair();
  auto [relay_b, server] = io::DuplexConn::pair();
  // The names follow the order of the && operands below: the relay, the client's send, the
  // server's send, then what the server and the client received.
  auto [relayed, up, down, to_server, to_client] =
      t.run([&]() -> asio::awaitable<
                      std::tuple<RelayResults, Result<>, Result<>, Result<std::uint64_t>, Result<std::uint64_t>>> {
        // All five run at once, since the relay finishes only when both directions have ended.
        // Each receive takes the same last argument as the send it pairs with: 1 from client to
        // server, 2 on the way back.
        co_return co_await (relay_streams(*relay_a, *relay_b) && send_pattern(*client, kSize, 1) &&
                            send_pattern(*server, kSize, 2) && receive_pattern(*server, 1) &&
                            receive_pattern(*client, 2));
      }());
  EXPECT_TRUE(relayed.a_to_b.has_value());
  EXPECT_TRUE(relayed.b_to_a.has_value());
  EXPECT_TRUE(up.has_value());
  EXPECT_TRUE(down.has_value());
  EXPECT_EQ(testing::describe(to_server), std::to_string(kSize));
  EXPECT_EQ(testing::describe(to_client), std::to_string(kSize));
}

// A source that offers a frameless wait of its own, as an HTTP/2 stream
// beneath its layers does: the relay waits there, never in the coroutine
// wait, and carries every byte as before.
class ParkingConn final : public io::ForwardingStreamConn<io::StreamConnPtr>, public io::ParkedReadable {
 public:
  explicit ParkingConn(io::StreamConnPtr inner) : ForwardingStreamConn(std::move(inner)) {}
  // Not a coroutine itself, so the count rises when the relay calls it, even before the returned
  // task is awaited.
  Task<Result<>> wait_readable() override {
    ++coroutine_waits;
    return inner_->wait_readable();
  }
  io::ParkedReadable* parked_readable() override { return this; }
  // Runs the inner connection's coroutine wait on the waiter's executor and hands its outcome to
  // done, so the relay sees a callback while the wait underneath is unchanged.
  void async_wait_readable(const asio::any_io_executor& waiter, Done done) override {
    ++parked_waits;
    // done is moved into the handler and invoked as an rvalue, which is why the handler is mutable
    // and may run only once. An exception from the wait is reported as a canceled error, so done
    // is called in either case.
    asio::co_spawn(waiter, inner_->wait_readable(), [done = std::move(done)](std::exception_ptr e, Result<> r) mutable {
      std::move(done)(e ? base::fail(BaseError::canceled()) : std::move(r));
    });
  }
  int coroutine_waits = 0;
  int parked_waits = 0;
};

TEST(RelayPair, ASourceWithAFramelessWaitIsWaitedOnThere) {
  using namespace boost::asio::experimental::awaitable_operators;
  using testing::receive_pattern;
  using testing::send_pattern;
  constexpr std::uint64_t kSize = 1024 * 1024 + 777;
  vexa::testing::TestRuntime t;
  auto [client, relay_a] = io::DuplexConn::pair();
  auto [relay_b, server] = io::DuplexConn::pair();
  // Wraps only the b side, so the parked wait is exercised by b -> a, while a -> b reads from a
  // plain in-memory connection.
  ParkingConn parking(std::move(relay_b));
  auto [relayed, up, down, to_server, to_client] =
      t.run([&]() -> asio::awaitable<
                      std::tuple<RelayResults, Result<>, Result<>, Result<std::uint64_t>, Result<std::uint64_t>>> {
        co_return co_await (relay_streams(*relay_a, parking) && send_pattern(*client, kSize, 1) &&
                            send_pattern(*server, kSize, 2) && receive_pattern(*server, 1) &&
                            receive_pattern(*client, 2));
      }());
  EXPECT_TRUE(relayed.a_to_b.has_value());
  EXPECT_TRUE(relayed.b_to_a.has_value());
  EXPECT_TRUE(up.has_value() && down.has_value());
  EXPECT_EQ(testing::describe(to_server), std::to_string(kSize));
  EXPECT_EQ(testing::describe(to_client), std::to_string(kSize));
  // Only a lower bound, because the number of waits depends on how often the reader catches up
  // with the sender. The coroutine count next to it must be exactly zero.
  EXPECT_GT(parking.parked_waits, 0);
  EXPECT_EQ(parking.coroutine_waits, 0);
}

// The threads an outbound side was read, written and waited on from.
struct ThreadLog {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  // Takes the lock because steps may be noted on a worker thread while the list is later read from
  // the test's own thread.
  void note() {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  }
};

// An outbound side that does its own work on one executor (a session's
// stream) and notes the thread of every step the relay takes on it.
class HomedConn final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  HomedConn(io::StreamConnPtr inner, std::optional<asio::any_io_executor> home, std::shared_ptr<ThreadLog> log)
      : ForwardingStreamConn(std::move(inner)), home_(std::move(home)), log_(std::move(log)) {}

  // This and the two overrides below are plain functions that return the inner task, so note()
  // records the thread the relay calls from, not one the inner operation might resume on.
  Task<Result<>> wait_readable() override {
    log_->note();
    return inner_->wait_readable();
  }
  Task<Result<>> read_buffer(Buffer& buf) override {
    log_->note();
    return inner_->read_buffer(buf);
  }
  Task<Result<>> write_buffer(Buffer buf) override {
    log_->note();
    return inner_->write_buffer(std::move(buf));
  }
  // Null means no home. Otherwise the pointer refers to a member, so it is valid only as long as
  // this connection lives.
  const asio::any_io_executor* home_executor() const override { return home_ ? &*home_ : nullptr; }

 private:
  std::optional<asio::any_io_executor> home_;
  std::shared_ptr<ThreadLog> log_;
};

// A relay opened on one worker over an outbound side whose home is another
// worker runs there (every step on the outbound side from that thread); one
// whose outbound side has no home, or its home here, stays where it was
// opened. Each carries the bytes both ways, passes each end on and drops
// its ends.
TEST(RelayOpened, RunsWhereTheOutboundSideIsAtHome) {
  vexa::testing::TestRuntime t(2);
  const asio::any_io_executor opener = t.strand();
  const asio::any_io_executor other = t.strand();
  // Runs a tiny coroutine on the executor and blocks the test thread until it reports its thread.
  // The checks below rely on each executor keeping to that one thread.
  auto thread_of = [](const asio::any_io_executor& ex) {
    return asio::co_spawn(
               ex, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }(), asio::use_future)
        .get();
  };
  const std::thread::id opener_thread = thread_of(opener);
  const std::thread::id other_thread = thread_of(other);
  // Fatal, because if both executors shared a thread the log could not tell where a relay had run.
  ASSERT_NE(opener_thread, other_thread);
  struct Case {
    const char* name;
    std::optional<asio::any_io_executor> home;
    std::thread::id runs_on;
  };
  const std::vector<Case> cases = {
      {"home on another worker", other, other_thread},
      {"no home", std::nullopt, opener_thread},
      {"home where opened", opener, opener_thread},
  };
  struct Ends final : RelayEnds {
    io::StreamConnPtr a_;
    std::unique_ptr<HomedConn> b_;
    std::promise<void> dropped;
    // Fulfils the promise when the relay lets go of its ends. The relay is started detached, so
    // this is the only sign the test gets that it is over.
    ~Ends() override { dropped.set_value(); }
    io::StreamConn& a() override { return *a_; }
    io::StreamConn& b() override { return *b_; }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, relay_a] = io::DuplexConn::pair();
    auto [relay_b, server] = io::DuplexConn::pair();
    // Shared with the connection, so the log can still be read after the relay has destroyed its
    // ends.
    auto log = std::make_shared<ThreadLog>();
    auto ends = std::make_unique<Ends>();
    ends->a_ = std::move(relay_a);
    ends->b_ = std::make_unique<HomedConn>(std::move(relay_b), c.home, log);
    // Must be taken before ends is moved into the coroutine below, after which the test no longer
    // has access to the promise.
    auto dropped = ends->dropped.get_future();
    // The ends travel as a by-value parameter, which is kept in the coroutine frame. A capture
    // would be lost with the temporary closure when this statement ends.
    asio::co_spawn(opener, relay_opened([](RelayEndsPtr e) -> Task<RelayEndsPtr> { co_return e; }(std::move(ends))),
                   asio::detached);
    const auto exchange = t.run([&]() -> Task<std::string> {
      std::string seen;
      std::array<std::uint8_t, 16> in{};
      // Appends what one read returned, or "|" for a zero-length read, which is the end of stream.
      // A failed read returns false and stops the exchange, so the final comparison shows how far
      // it got.
      auto take = [&](io::StreamConn& from) -> Task<bool> {
        auto n = co_await from.read(in);
        if (!n) co_return false;
        seen.append(*n == 0 ? std::string("|") : std::string(reinterpret_cast<const char*>(in.data()), *n));
        co_return true;
      };
      if (!co_await client->write(base::text_bytes("ping")) || !co_await take(*server)) co_return seen;
      if (!co_await server->write(base::text_bytes("pong")) || !co_await take(*client)) co_return seen;
      // Each end of stream reaches the other far end.
      if (auto* cw = client->as_close_write(); !cw || !co_await cw->close_write()) co_return seen;
      // The server sees the client's end while its own write side is still open, so this also
      // shows that one direction ending leaves the other usable.
      if (!co_await take(*server)) co_return seen;
      if (auto* cw = server->as_close_write(); !cw || !co_await cw->close_write()) co_return seen;
      (void)co_await take(*client);
      co_return seen;
    }());
    EXPECT_EQ(exchange, "pingpong||");
    // Bounded so that a relay that keeps its ends fails the test instead of blocking it, and fatal
    // so that the log is examined only after the relay is done.
    ASSERT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(log->mutex);
    // Needed because the count below would also match on an empty log, as 0 equals 0.
    EXPECT_FALSE(log->threads.empty());
    EXPECT_EQ(std::count(log->threads.begin(), log->threads.end(), c.runs_on),
              static_cast<std::ptrdiff_t>(log->threads.size()));
  }
}

}  // namespace
}  // namespace vexa::relay
