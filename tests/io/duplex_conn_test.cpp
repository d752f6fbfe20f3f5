/*
 * Drives both ends of an in-memory DuplexConn pair through ordered reads and writes, closing,
 * waiting and pooled buffers. The fixture makes a new pair for each test, and bytes written to one
 * end are read from the other through a queue with a high-water mark. Simple exchanges run as one
 * coroutine on the test runtime. Tests of waiting spawn the operation first, let the runtime
 * settle, check that it has not ended, and only then cause the event that should end it. Buffer
 * tests read the depth of the thread's buffer cache to see when room is given back.
 */
#include "io/duplex_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn_test_util.hpp"
#include "support/test_runtime.hpp"

namespace vexa::io {
namespace {

using test::read_buffer_text;
using test::read_exactly;
using test::read_text;
using test::settle;
using test::Spawned;
using test::write_text;

constexpr auto kClosed = BaseError::Kind::Closed;

// The runtime is declared before the two ends, so it is destroyed after them. Tests that loop over
// cases assign a new pair to a and b, which also drops the ends of the case before.
class DuplexTest : public ::testing::Test {
 public:
  testing::TestRuntime t;
  std::unique_ptr<DuplexConn> a, b;
  void SetUp() override { std::tie(a, b) = DuplexConn::pair(); }
};

TEST_F(DuplexTest, BytesFlowBothWaysInOrder) {
  // The coroutine reaches a and b through the lambda object, a temporary that lives until the
  // whole t.run expression ends. Starting such a coroutine without running it to its end in the
  // same expression would leave it with dangling captures.
  t.run([&]() -> Task<> {
    EXPECT_EQ(*co_await write_text(*a, "hello "), 6u);
    EXPECT_EQ(*co_await write_text(*a, "world"), 5u);
    EXPECT_EQ(*co_await write_text(*b, "back"), 4u);
    // Reads may span and split writes.
    EXPECT_EQ(*co_await read_text(*b, 3), "hel");
    // The limit is an upper bound: 11 bytes were written and 3 taken, so the 8 left come back at
    // once, joined across the two writes, without waiting for 100.
    EXPECT_EQ(*co_await read_text(*b, 100), "lo world");
    EXPECT_EQ(*co_await read_buffer_text(*a, 64), "back");
  }());
}

TEST_F(DuplexTest, CloseWriteEndsOneDirectionOnly) {
  t.run([&]() -> Task<> {
    co_await write_text(*a, "last");
    // Inside coroutines the CO_ forms are used because gtest's own ASSERT macros expand to a plain
    // return, which a coroutine may not contain.
    CO_ASSERT_TRUE(a->as_close_write() != nullptr);
    CO_ASSERT_TRUE(b->as_close_write() != nullptr);
    EXPECT_TRUE(co_await a->as_close_write()->close_write());
    EXPECT_EQ(*co_await read_text(*b, 64), "last");
    EXPECT_EQ(*co_await read_text(*b, 64), "");  // end of stream as 0 from read
    // The same end of stream has two forms: read succeeds with zero bytes, while read_buffer fails
    // with Eof.
    auto eof = co_await read_buffer_text(*b, 64);
    CO_ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().is(BaseError::Kind::Eof));
    EXPECT_EQ(eof.error().message(), "EOF");
    // a can no longer write, but both can still use the other direction.
    auto w = co_await write_text(*a, "x");
    CO_ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(kClosed));
    EXPECT_TRUE(co_await write_text(*b, "reply"));
    EXPECT_EQ(*co_await read_text(*a, 64), "reply");
  }());
}

TEST_F(DuplexTest, CloseDeliversWrittenBytesThenEnds) {
  t.run([&]() -> Task<> {
    co_await write_text(*a, "from a");
    co_await write_text(*b, "from b");
    EXPECT_TRUE(a->close());
    // The peer reads what a wrote, then the end of the stream; its writes fail.
    EXPECT_EQ(*co_await read_text(*b, 64), "from a");
    EXPECT_EQ(*co_await read_text(*b, 64), "");
    auto bw = co_await write_text(*b, "late");
    CO_ASSERT_FALSE(bw);
    EXPECT_TRUE(bw.error().is(kClosed));
    EXPECT_EQ(bw.error().message(), "use of closed network connection");
    // a still gets what b wrote before, then the closed error; a's writes fail.
    EXPECT_EQ(*co_await read_text(*a, 64), "from b");
    // The end that closed itself gets an error here, where its peer got an empty read, so a caller
    // can tell its own close from the other side's.
    auto ar = co_await read_text(*a, 64);
    CO_ASSERT_FALSE(ar);
    EXPECT_TRUE(ar.error().is(BaseError::Kind::Message));
    EXPECT_EQ(ar.error().message(), "DuplexConn closed");
    auto aw = co_await write_text(*a, "x");
    CO_ASSERT_FALSE(aw);
    EXPECT_TRUE(aw.error().is(kClosed));
    EXPECT_TRUE(a->close());  // closing twice is harmless
  }());
}

TEST_F(DuplexTest, WaitingReadEndsOnEachEvent) {
  // The triggers are plain functions that may call run themselves, so they are started from the
  // test body and not from inside a coroutine.
  struct Case {
    const char* name;
    std::function<void(DuplexTest&)> trigger;
    std::string want;  // text read, or the error text
  };
  const std::vector<Case> cases = {
      {"peer write", [](DuplexTest& f) { f.t.run(write_text(*f.a, "data")); }, "data"},
      {"peer close_write", [](DuplexTest& f) { f.t.run(f.a->close_write()); }, ""},
      {"peer close", [](DuplexTest& f) { (void)f.a->close(); }, ""},
      {"own close", [](DuplexTest& f) { (void)f.b->close(); }, "DuplexConn closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::tie(a, b) = DuplexConn::pair();
    // The read has to be waiting before the trigger fires. Without the settle and the check that
    // it has not ended, a case could pass by finding the data or the close already there.
    Spawned<Result<std::string>> reader(t.runtime(), read_text(*b, 64));
    t.run(settle());
    EXPECT_FALSE(reader.ended());
    c.trigger(*this);
    auto r = t.run(reader.join());
    // There are two layers: the outer one comes from join, the inner one is the read's own result,
    // which may rightly be an error, as in the own close case.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value() ? **r : r->error().message(), c.want);
  }
}

TEST_F(DuplexTest, WaitReadableWaitsForBytesOrTheEndAndConsumesNothing) {
  // An idle pair must not look readable (a relay would take a buffer for it).
  for (bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "close_write" : "write");
    std::tie(a, b) = DuplexConn::pair();
    Spawned<Result<>> waiter(t.runtime(), b->wait_readable());
    t.run(settle());
    EXPECT_FALSE(waiter.ended());
    if (close_instead) {
      t.run(a->close_write());
    } else {
      t.run(write_text(*a, "x"));
    }
    auto r = t.run(waiter.join());
    ASSERT_TRUE(r && *r);
    // Reading after the wait shows that it took nothing: the x is still there, and after
    // close_write there is just the empty end.
    EXPECT_EQ(*t.run(read_text(*b, 8)), close_instead ? "" : "x");
  }
}

TEST_F(DuplexTest, FullBufferTakesNothingAndSucceeds) {
  t.run([&]() -> Task<> {
    co_await write_text(*a, "abc");
    // A buffer without room cannot take a byte, yet this must neither wait nor fail, and abc must
    // stay queued for the next read.
    auto full = Buffer::with_size(0);
    EXPECT_TRUE(co_await b->read_buffer(full));
    EXPECT_EQ(*co_await read_text(*b, 8), "abc");
  }());
}

TEST_F(DuplexTest, NoAddressesAndDeadlinesAreIgnored) {
  EXPECT_FALSE(a->local_addr());
  EXPECT_FALSE(a->remote_addr());
  // The setters report success although the pair keeps no deadlines; the exchange that follows
  // must still work after all three calls.
  EXPECT_TRUE(a->set_deadline(Duration::zero()));
  EXPECT_TRUE(a->set_read_deadline(Duration::zero()));
  EXPECT_TRUE(a->set_write_deadline(Duration::zero()));
  t.run([&]() -> Task<> {
    co_await write_text(*b, "still");
    EXPECT_EQ(*co_await read_text(*a, 64), "still");  // no Timeout
  }());
}

TEST_F(DuplexTest, WriteBufferReleasesItsBufferEvenWhenClosed) {
  t.run([&]() -> Task<> {
    auto buf = Buffer::with_size(32768);
    buf.extend(3);
    EXPECT_TRUE(co_await a->write_buffer(std::move(buf)));
    // Only the size is compared, because extend counts three bytes as content without this test
    // having written them.
    EXPECT_EQ((co_await read_text(*b, 64))->size(), 3u);
    (void)b->close();
    // Read before with_size takes its room, so the depths match only if the failing write gives
    // the buffer back.
    const auto before = base::buf::thread_cache_depth();
    auto again = Buffer::with_size(32768);
    again.extend(3);
    auto r = co_await a->write_buffer(std::move(again));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kClosed));
    EXPECT_EQ(base::buf::thread_cache_depth(), before);  // taken out and given back
  }());
}

// A buffer at least half full is queued as it is: its room goes back to the
// pool only once the peer has read all of it. A few bytes in a large room
// are copied out at once, so small writes cannot pin large rooms.
TEST_F(DuplexTest, FilledBuffersAreQueuedAsTheyAreAndSparseOnesCopied) {
  t.run([&]() -> Task<> {
    auto sparse = Buffer::with_size(32768);
    std::copy_n("abc", 3, sparse.free_bytes().begin());
    sparse.extend(3);
    // Read after the sparse buffer was taken out, so its return shows as one more. With 3 of 32768
    // bytes used it is copied, and the room is back as soon as the write ends.
    std::size_t held = base::buf::thread_cache_depth();
    CO_ASSERT_TRUE(co_await a->write_buffer(std::move(sparse)));
    EXPECT_EQ(base::buf::thread_cache_depth(), held + 1);

    auto filled = Buffer::with_size(32768);
    const std::string text(20000, 'f');
    std::copy(text.begin(), text.end(), filled.free_bytes().begin());
    filled.extend(text.size());
    // Read again now that the filled buffer is out. Its 20000 bytes are over half of 32768, so the
    // write must leave the depth unchanged.
    held = base::buf::thread_cache_depth();
    CO_ASSERT_TRUE(co_await a->write_buffer(std::move(filled)));
    EXPECT_EQ(base::buf::thread_cache_depth(), held);
    // The 3 copied bytes and the first 10000 of the filled buffer come out here. The other 10000
    // still sit in the queued room, so it returns only after the next read.
    EXPECT_EQ(co_await read_exactly(*b, 10003), "abc" + text.substr(0, 10000));
    EXPECT_EQ(base::buf::thread_cache_depth(), held);
    EXPECT_EQ(co_await read_exactly(*b, 10000), text.substr(10000));
    EXPECT_EQ(base::buf::thread_cache_depth(), held + 1);
  }());
}

// A writer far ahead of its reader is held at the high-water mark instead of
// growing the queue; every byte still arrives in order.
TEST_F(DuplexTest, WriterWaitsAboveHighWaterMark) {
  const std::string big(kDuplexHighWaterMark, 'x');
  t.run(write_text(*a, big));  // an empty queue takes a whole slice
  Spawned<Result<std::size_t>> writer(t.runtime(), write_text(*a, "tail"));
  t.run(settle());
  EXPECT_FALSE(writer.ended());
  t.run([&]() -> Task<> {
    EXPECT_EQ(co_await read_exactly(*b, 1), "x");  // below the mark again
    // Joined before anything more is read: with the mark less one byte queued, all 4 bytes of tail
    // must fit, so the queue may pass the mark by 3. The mark decides when a write waits, not how
    // long the queue can get.
    auto w = co_await writer.join();
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(**w, 4u);
    auto rest = co_await read_exactly(*b, big.size() - 1 + 4);
    EXPECT_EQ(rest, big.substr(1) + "tail");
  }());
}

TEST_F(DuplexTest, WaitingWriterFailsWhenEitherEndCloses) {
  // Once either end is closed no room can come free for the waiting write, so it has to be woken
  // with the closed error or it would never end.
  for (bool reader_closes : {true, false}) {
    SCOPED_TRACE(reader_closes ? "reader closes" : "writer closes");
    std::tie(a, b) = DuplexConn::pair();
    t.run(write_text(*a, std::string(kDuplexHighWaterMark, 'x')));
    Spawned<Result<std::size_t>> writer(t.runtime(), write_text(*a, "tail"));
    t.run(settle());
    (void)(reader_closes ? b : a)->close();
    auto w = t.run(writer.join());
    ASSERT_TRUE(w);
    ASSERT_FALSE(*w);
    EXPECT_TRUE(w->error().is(kClosed));
  }
}

TEST_F(DuplexTest, DroppingAnEndClosesIt) {
  t.run(write_text(*a, std::string(kDuplexHighWaterMark, 'x')));
  Spawned<Result<std::size_t>> writer(t.runtime(), write_text(*a, "tail"));
  t.run(settle());
  // The pending write runs on a, which stays alive, so dropping b takes away only the other side.
  b.reset();  // the reader goes away without close()
  auto w = t.run(writer.join());
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);

  // The other direction: dropping the writing end must still deliver what it wrote, followed by a
  // normal end.
  std::tie(a, b) = DuplexConn::pair();
  t.run(write_text(*a, "bye"));
  a.reset();
  t.run([&]() -> Task<> {
    EXPECT_EQ(*co_await read_text(*b, 64), "bye");
    EXPECT_EQ(*co_await read_text(*b, 64), "");
  }());
}

TEST_F(DuplexTest, ConcurrentStreamArrivesIntact) {
  // Several times the mark, so the writer has to wait for the reader repeatedly, with an odd
  // remainder so that the end falls on no round boundary.
  constexpr std::size_t kTotal = 5 * kDuplexHighWaterMark + 12345;
  // The product alone repeats every 256 bytes in its low byte; the shifted part changes every 512.
  // So pattern(0) is 0 but pattern(512) is 1, and a block delivered out of place shows.
  auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 9)); };
  // Kept as a named lambda because the spawned coroutine uses its captures after this statement;
  // it must outlive the writer.
  auto produce = [&]() -> Task<Result<std::size_t>> {
    std::size_t sent = 0, chunk = 1;
    while (sent < kTotal) {
      const auto n = std::min(chunk, kTotal - sent);
      base::Bytes b(n);
      for (std::size_t i = 0; i < n; ++i) b[i] = pattern(sent + i);
      auto r = co_await a->write(b);
      if (!r) co_return r;
      sent += *r;
      // Gives sizes 1, 8, 57, 400, 2801, 19608, 67256 and so on. The added 1 keeps a chunk from
      // ever being empty, which would stall the loop.
      chunk = chunk * 7 % 70001 + 1;
    }
    // The reader leaves its loop only on an error, so without this end of stream it would wait
    // forever after the last byte.
    co_await a->close_write();
    co_return sent;
  };
  Spawned<Result<std::size_t>> writer(t.runtime(), produce());
  t.run([&]() -> Task<> {
    std::size_t got = 0;
    bool intact = true;
    for (;;) {
      auto buf = Buffer::with_size(32768);
      auto r = co_await b->read_buffer(buf);
      if (!r) {
        EXPECT_TRUE(r.error().is(BaseError::Kind::Eof));
        break;
      }
      // After a mismatch the short circuit stops got from advancing, so the count check fails too
      // and got stands just past the first wrong byte, unless that was the last one.
      for (auto byte : buf.data()) intact = intact && byte == pattern(got++);
    }
    EXPECT_TRUE(intact);
    EXPECT_EQ(got, kTotal);
    auto w = co_await writer.join();
    CO_ASSERT_TRUE(w && *w);
    EXPECT_EQ(**w, kTotal);
  }());
}

}  // namespace
}  // namespace vexa::io
