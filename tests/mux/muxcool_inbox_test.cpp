// A sub-connection's inbox: bytes handed into a waiting read's buffer and
// bytes queued whole keep their order, and a read that leaves after its
// buffer was filled loses nothing.
#include "mux/muxcool/inbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <optional>

#include "io/runtime.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux::muxcool {
namespace {

namespace asio = boost::asio;
using vexa::testing::hex;

// Copies `bytes` into the waiting read's room: how much fitted.
std::size_t hand(Inbox& inbox, base::ConstByteSpan bytes) {
  return inbox.hand([&](base::ByteSpan room, std::size_t) {
    const std::size_t k = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), k);
    return k;
  });
}

// Queues `bytes` as one item (built here: g++ 12 mishandles a braced
// temporary in a co_await's operand).
io::Task<bool> queue(Inbox& inbox, const char* bytes) {
  Item item{hex(bytes), {}};
  co_return co_await inbox.send(std::move(item));
}

// Lets the tasks on this thread run until `done` holds (or give up).
io::Task<bool> until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return done();
}

// A read of up to `size` bytes on a task of its own.
struct PendingRead {
  base::Bytes buf;
  std::optional<std::size_t> got;
  io::TaskHandle task;

  PendingRead(const asio::any_io_executor& ex, Inbox& inbox, std::size_t size) : buf(size) {
    task = io::spawn_task(
        ex, [](Inbox& in, PendingRead& self) -> io::Task<> {
          auto n = co_await in.read(self.buf);
          if (n) self.got = *n;
        }(inbox, *this));
  }
  base::Bytes bytes() const { return base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)); }
};

TEST(MuxCoolInbox, HandedAndQueuedBytesKeepTheirOrder) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto ex = co_await asio::this_coro::executor;
    Inbox inbox(ex, 4);
    // Nobody reads: nothing can be handed.
    EXPECT_FALSE(inbox.wants_bytes());
    EXPECT_EQ(hand(inbox, hex("01")), 0u);

    // A waiting read of 4 takes 3, then 1 of the next 2; the other goes
    // into the queue, and nothing may be handed past it.
    PendingRead first(ex, inbox, 4);
    EXPECT_TRUE(co_await until([&] { return inbox.wants_bytes(); }));
    EXPECT_EQ(hand(inbox, hex("616263")), 3u);
    EXPECT_EQ(hand(inbox, hex("6465")), 1u);
    EXPECT_TRUE(co_await queue(inbox, "65"));
    EXPECT_TRUE(co_await until([&] { return first.got.has_value(); }));
    EXPECT_EQ(first.bytes(), hex("61626364"));

    PendingRead second(ex, inbox, 4);
    EXPECT_TRUE(co_await until([&] { return second.got.has_value(); }));
    EXPECT_EQ(second.bytes(), hex("65"));

    // An item queued while a read waits (the session reader decided before
    // the offer came) goes first: nothing is handed past it.
    PendingRead overtaken(ex, inbox, 4);
    EXPECT_TRUE(co_await until([&] { return inbox.wants_bytes(); }));
    EXPECT_TRUE(co_await queue(inbox, "67"));
    EXPECT_FALSE(inbox.wants_bytes());
    EXPECT_EQ(hand(inbox, hex("68")), 0u);
    EXPECT_TRUE(co_await until([&] { return overtaken.got.has_value(); }));
    EXPECT_EQ(overtaken.bytes(), hex("67"));

    // With the queue drained, a waiting read is handed bytes again; the
    // end comes after them.
    PendingRead third(ex, inbox, 4);
    EXPECT_TRUE(co_await until([&] { return inbox.wants_bytes(); }));
    EXPECT_EQ(hand(inbox, hex("66")), 1u);
    inbox.close();
    EXPECT_TRUE(co_await until([&] { return third.got.has_value(); }));
    EXPECT_EQ(third.bytes(), hex("66"));
    base::Bytes buf(4);
    EXPECT_EQ(co_await inbox.read(buf), 0u);
    EXPECT_FALSE(inbox.wants_bytes());
  }());
}

// Hands do not wake the reader: its buffer collects them until the session
// reader wakes it once, and a reader on the caller's strand has taken its
// bytes by the time that wake returns.
TEST(MuxCoolInbox, HandedBytesCollectUntilOneWakeRunsTheReaderThere) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto ex = co_await asio::this_coro::executor;
    Inbox inbox(ex, 4);
    EXPECT_FALSE(inbox.wake_owed(true));
    PendingRead read(ex, inbox, 8);
    EXPECT_TRUE(co_await until([&] { return inbox.wants_bytes(); }));
    EXPECT_EQ(hand(inbox, hex("0102")), 2u);
    EXPECT_EQ(hand(inbox, hex("03")), 1u);
    for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(read.got);
    EXPECT_TRUE(inbox.wants_bytes());
    EXPECT_TRUE(inbox.wake_owed(true));
    EXPECT_TRUE(read.got);
    if (read.got) {
      EXPECT_EQ(read.bytes(), hex("010203"));
    }
    EXPECT_FALSE(inbox.wake_owed(true));
  }());
}

TEST(MuxCoolInbox, AnAbortedReadKeepsWhatItWasHanded) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto ex = co_await asio::this_coro::executor;
    Inbox inbox(ex, 4);
    auto read = std::make_unique<PendingRead>(ex, inbox, 8);
    EXPECT_TRUE(co_await until([&] { return inbox.wants_bytes(); }));
    // Handed once the abort has reached the waiting read, before the read
    // unwinds: it never returns them.
    read->task.abort();
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(hand(inbox, hex("7778797a")), 4u);
    EXPECT_TRUE(co_await until([&] { return read->task.finished(); }));
    EXPECT_FALSE(read->got);
    read.reset();
    EXPECT_FALSE(inbox.wants_bytes());

    // The next reads get them, then what was queued after.
    EXPECT_TRUE(co_await queue(inbox, "21"));
    base::Bytes buf(3);
    EXPECT_EQ(co_await inbox.read(buf), 3u);
    EXPECT_EQ(buf, hex("777879"));
    EXPECT_EQ(co_await inbox.read(buf), 1u);
    EXPECT_EQ(buf[0], 0x7a);
    EXPECT_EQ(co_await inbox.read(buf), 1u);
    EXPECT_EQ(buf[0], 0x21);
  }());
}

}  // namespace
}  // namespace vexa::mux::muxcool
