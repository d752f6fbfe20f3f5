/*
 * Checks the built-in reject outbounds: what a dialled stream or a packet connection does when
 * there is no peer behind it. Streams answer reads and writes with EOF, and the drop variant first
 * waits 60 seconds on a buffered read. Packet writes are swallowed, while packet reads hang until
 * the connection is closed. Tests that need the requested wait use a runtime that records each
 * sleep and shortens it; the others use the real runtime and race the read against a short sleep
 * or a close.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapter_test_support.hpp"
#include "outbound/builtin.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound {
namespace {

using namespace std::chrono_literals;
using base::BaseError;
using vexa::testing::TestRuntime;

// DropConn's wait is asked of the runtime; this one records it and sleeps
// only a moment, so the 60-second rule is checked without the wait.
class RejectTest : public ::testing::Test {
 protected:
  // Each call gives a new recorder, so a loop turn starts with an empty list of sleeps. The
  // recorder keeps the duration that was asked for, while the sleep that takes place is 20 ms.
  std::shared_ptr<test::RecordingRuntime> recording_runtime() {
    return std::make_shared<test::RecordingRuntime>(t_.runtime_ptr(), [](io::Duration) { return io::Duration(20ms); });
  }
  // Closes `c` in a moment, then idles far longer than any wait under test.
  io::Task<> close_soon(io::ConnBase& c) {
    co_await t_.runtime().sleep(50ms);
    EXPECT_TRUE(c.close());
    // This side of the race must not finish first, or it would cancel the read being watched. 20 s
    // is also shorter than the 60 s drop wait, so if close() failed to wake the read, this side
    // would win and the index would be 1.
    co_await t_.runtime().sleep(20s);
  }
  TestRuntime t_;
};

std::string kind_text(const base::Result<std::size_t>& r) { return r ? "ok" : r.error().message(); }
std::string kind_text(const base::Result<>& r) { return r ? "ok" : r.error().message(); }

TEST_F(RejectTest, StreamsEndAtOnceExceptDropsBufferedRead) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "REJECT-DROP" : "REJECT");
    auto runtime = recording_runtime();
    auto out = drop ? builtin_reject_drop(nullptr, runtime) : builtin_reject(nullptr, runtime);
    EXPECT_EQ(out->drop(), drop);
    t_.run([&]() -> io::Task<> {
      Metadata md;
      auto conn = co_await out->dial_context(md);
      // Throws instead of using an ASSERT macro, because those expand to a plain return, which a
      // coroutine does not allow.
      if (!conn) throw std::runtime_error("reject dial failed");
      auto& c = **conn;
      EXPECT_EQ(c.chains(), std::vector<std::string>{out->name()});
      EXPECT_EQ(c.provider_chains(), std::vector<std::string>{""});
      std::array<std::uint8_t, 8> buf{};
      EXPECT_EQ(kind_text(co_await c.read(buf)), "EOF");
      const auto x = test::byte_view("x");
      EXPECT_EQ(kind_text(co_await c.write(x)), "EOF");
      auto wb = io::Buffer::with_size(64);
      EXPECT_EQ(kind_text(co_await c.write_buffer(std::move(wb))), "EOF");
      // Checked before the buffered read, so it covers the plain read and both writes: none of
      // them may ask for a sleep, even on the drop variant.
      EXPECT_TRUE(runtime->sleeps().empty());
      auto b = io::Buffer::with_size(64);
      EXPECT_EQ(kind_text(co_await c.read_buffer(b)), "EOF");
      // Only the drop variant waits, once and for 60 s. The read ends with EOF in both cases, so
      // the recorded sleep is what tells them apart.
      EXPECT_EQ(runtime->sleeps(), drop ? std::vector<io::Duration>{60s} : std::vector<io::Duration>{});
      EXPECT_TRUE(c.close());
      EXPECT_TRUE(c.set_deadline(1s));
      EXPECT_TRUE(c.set_read_deadline(1s));
      EXPECT_TRUE(c.set_write_deadline(1s));
      EXPECT_EQ(c.local_addr(), std::nullopt);
      EXPECT_EQ(c.remote_addr(), std::nullopt);
      EXPECT_EQ(c.as_close_write(), nullptr);
      EXPECT_EQ(c.remote_destination(), "");
    }());
  }
}

// Runs on the real runtime, where the wait truly lasts 60 s, to show that it can be cut short by
// cancelling the read or by closing the connection.
TEST_F(RejectTest, DropWaitEndsWhenItsReadIsDroppedOrItsConnectionClosed) {
  auto out = builtin_reject_drop(nullptr, t_.runtime_ptr());
  t_.run([&]() -> io::Task<> {
    using namespace boost::asio::experimental::awaitable_operators;
    Metadata md;
    auto conn = co_await out->dial_context(md);
    auto b = io::Buffer::with_size(64);
    const auto started = std::chrono::steady_clock::now();
    auto first = co_await ((*conn)->read_buffer(b) || t_.runtime().sleep(100ms));
    EXPECT_EQ(first.index(), 1u);
    // The || operator returns only after the losing side has ended. A read that ignored
    // cancellation would hold it for the full 60 s, so staying under 30 s shows that the wait was
    // really given up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    auto closed = co_await ((*conn)->read_buffer(b) || close_soon(**conn));
    EXPECT_EQ(closed.index(), 0u);
    if (closed.index() == 0) {
      EXPECT_EQ(kind_text(std::get<0>(closed)), "EOF");
    }
  }());
}

TEST_F(RejectTest, PacketConnSwallowsWrites) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "REJECT-DROP" : "REJECT");
    auto runtime = recording_runtime();
    auto out = drop ? builtin_reject_drop(nullptr, runtime) : builtin_reject(nullptr, runtime);
    t_.run([&]() -> io::Task<> {
      Metadata md;
      auto conn = co_await out->listen_packet_context(md);
      if (!conn) throw std::runtime_error("reject listen failed");
      auto& c = **conn;
      EXPECT_EQ(c.local_addr(), test::addr("0.0.0.0:0"));
      EXPECT_EQ(c.remote_addr(), std::nullopt);
      EXPECT_EQ(c.chains(), std::vector<std::string>{out->name()});
      const auto cls = base::buf::class_index(512);
      auto buf = io::Buffer::with_size(512);
      // Measured after the buffer is taken out, so one more free block in this size class after
      // the write means the swallowed packet's buffer went back to the pool.
      const auto before = base::buf::class_depth(cls);
      auto dest = base::SocksAddr::parse("example.com:53");
      EXPECT_TRUE(co_await c.write_packet(std::move(buf), std::move(dest)));
      EXPECT_EQ(base::buf::class_depth(cls), before + 1);
      EXPECT_EQ(std::ranges::count(runtime->sleeps(), io::Duration(60s)), 0);
    }());
  }
}

// A rejected UDP session never hears back: its reads wait, whichever way
// they are made, until the connection is closed, and then end with EOF;
// reads after the close end at once.
TEST_F(RejectTest, PacketReadsWaitUntilClosed) {
  auto out = builtin_reject(nullptr, t_.runtime_ptr());
  t_.run([&]() -> io::Task<> {
    using namespace boost::asio::experimental::awaitable_operators;
    Metadata md;
    auto conn = co_await out->listen_packet_context(md);
    if (!conn) throw std::runtime_error("reject listen failed");
    auto& c = **conn;
    auto b = io::Buffer::with_size(64);
    // The sleep is expected to win: an open packet connection gives its reader neither data nor an
    // error. The cancelled read must leave the connection usable for the next one.
    auto early = co_await (c.read_packet(b) || t_.runtime().sleep(100ms));
    EXPECT_EQ(early.index(), 1u);
    auto waiting = co_await (c.wait_read_packet() || close_soon(c));
    EXPECT_EQ(waiting.index(), 0u);
    if (waiting.index() == 0) {
      const auto& r = std::get<0>(waiting);
      EXPECT_EQ(r ? "ok" : r.error().message(), "EOF");
    }
    // The connection was closed by close_soon during the race above, so this read has nothing to
    // wait for.
    auto after = co_await c.read_packet(b);
    EXPECT_EQ(after ? "ok" : after.error().message(), "EOF");
  }());
}

}  // namespace
}  // namespace vexa::outbound
