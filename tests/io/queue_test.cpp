// Queue and Semaphore: order, room, and what a close does to items and to
// the tasks that wait on either side.
#include "io/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "io/semaphore.hpp"
#include "io/with_timeout.hpp"
#include "support/test_runtime.hpp"

namespace vexa::io {
namespace {

using std::chrono::milliseconds;
using testing::pause;

// Each case runs its body as a coroutine on a TestRuntime. Where a call has to block, a second
// coroutine is spawned detached on the same executor, and it reports back through a local captured
// by reference. The 20 ms pauses hand the executor over: the first lets the spawned call reach its
// wait, the next lets it finish after a receive or a close. The body must see that call finish
// before it returns, since the queue and the flag live in its frame.
TEST(Queue, BoundedQueueKeepsOrderAndMakesTheSenderWaitForRoom) {
  testing::TestRuntime t;
  t.run([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Queue<std::string> q(ex, 2);
    EXPECT_TRUE(q.try_send("a"));
    EXPECT_TRUE(co_await q.send("b"));
    EXPECT_FALSE(q.try_send("dropped"));
    bool third_sent = false;
    asio::co_spawn(
        ex, [&]() -> Task<> { third_sent = co_await q.send("c"); }, asio::detached);
    co_await pause(milliseconds(20));
    EXPECT_FALSE(third_sent);
    EXPECT_EQ(*co_await q.recv(), "a");
    co_await pause(milliseconds(20));
    EXPECT_TRUE(third_sent);
    EXPECT_EQ(*co_await q.recv(), "b");
    EXPECT_EQ(*co_await q.recv(), "c");
    EXPECT_FALSE(q.try_recv());
  }());
}

TEST(Queue, CloseDeliversWhatWasSentThenNoneAndFailsSenders) {
  testing::TestRuntime t;
  t.run([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Queue<int> q(ex, 1);
    EXPECT_TRUE(q.try_send(1));
    // Empty while the send is pending, so a send that failed (false) can be told from one that
    // never ended.
    std::optional<bool> waiting;
    asio::co_spawn(
        ex, [&]() -> Task<> { waiting = co_await q.send(2); }, asio::detached);
    co_await pause(milliseconds(20));
    q.close();
    co_await pause(milliseconds(20));
    EXPECT_EQ(waiting, std::optional<bool>(false)) << "a send still waiting for room fails";
    EXPECT_FALSE(co_await q.send(3));
    EXPECT_FALSE(q.try_send(4));
    // The loop ends at the first empty result, which a closed queue gives once drained. The 2
    // never found room, so only 1 comes out.
    std::vector<int> got;
    while (auto v = co_await q.recv()) got.push_back(*v);
    EXPECT_EQ(got, std::vector<int>{1});
  }());
}

TEST(Queue, CloseEndsAWaitingReceiverAndUnboundedNeverWaits) {
  testing::TestRuntime t;
  t.run([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Queue<int> q(ex, kUnbounded);
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(q.try_send(i));
    // No receiver ran during the sends, so all 10000 items were held at once.
    for (int i = 0; i < 10000; ++i) EXPECT_EQ(*q.try_recv(), i);
    bool ended = false;
    asio::co_spawn(
        ex, [&]() -> Task<> { ended = !(co_await q.recv()); }, asio::detached);
    co_await pause(milliseconds(20));
    EXPECT_FALSE(ended);
    q.close();
    co_await pause(milliseconds(20));
    EXPECT_TRUE(ended);
  }());
}

TEST(Queue, AnAbortedReceiveLeavesTheQueueUsable) {
  testing::TestRuntime t;
  t.run([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Queue<int> q(ex, 4);
    EXPECT_FALSE(co_await with_timeout(q.recv(), milliseconds(20)));
    // Had the timed-out receive stayed registered, it could take this 5 and leave the next receive
    // waiting.
    EXPECT_TRUE(q.try_send(5));
    EXPECT_EQ(*co_await q.recv(), 5);
  }());
}

TEST(Semaphore, PermitsComeBackAndCloseFailsWaiters) {
  testing::TestRuntime t;
  t.run([]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore s(ex, 2);
    EXPECT_TRUE(s.try_acquire());
    EXPECT_TRUE(co_await s.acquire());
    EXPECT_FALSE(s.try_acquire());
    EXPECT_FALSE(co_await with_timeout(s.acquire(), milliseconds(20)));
    s.release();
    // Succeeds only if the timed-out acquire did not claim the released permit.
    EXPECT_TRUE(s.try_acquire());
    std::optional<bool> waiter;
    asio::co_spawn(
        ex, [&]() -> Task<> { waiter = co_await s.acquire(); }, asio::detached);
    co_await pause(milliseconds(20));
    EXPECT_FALSE(waiter.has_value());
    s.close();
    co_await pause(milliseconds(20));
    EXPECT_EQ(waiter, std::optional<bool>(false));
    // Puts a permit back, so the acquire below fails because of the close and not for want of a
    // permit.
    s.release();
    EXPECT_FALSE(co_await s.acquire());
  }());
}

}  // namespace
}  // namespace vexa::io
