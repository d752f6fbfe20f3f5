// The traffic and memory streams' shared ticks, through sinks that record
// what they are handed and when, on the real runtime and clock.
#include "controller/shared_ticker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_runtime.hpp"

namespace vexa::controller {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Received {
  Clock::time_point at;
  std::string document;
  const SharedMessage* shared = nullptr;  // none: sent as a plain message
};

struct Recording {
  std::mutex mutex;
  std::vector<Received> got;
  std::vector<Received> copy() {
    std::lock_guard lock(mutex);
    return got;
  }
};

// Takes `limit` messages, then fails the next send, which ends the stream.
// The first send takes `stall` before it returns.
class RecordingSink final : public MessageSink {
 public:
  RecordingSink(Recording& out, std::size_t limit, io::Timer& timer, io::Duration stall)
      : out_(out), limit_(limit), timer_(timer), stall_(stall) {}

  io::Task<base::Result<>> send(std::string_view message) override { return take(message, nullptr); }
  io::Task<base::Result<>> send_shared(const SharedMessage& message) override {
    return take(message.document(), &message);
  }

 private:
  io::Task<base::Result<>> take(std::string_view message, const SharedMessage* shared) {
    std::size_t n;
    {
      std::lock_guard lock(out_.mutex);
      n = out_.got.size();
      if (n == limit_) co_return base::fail(base::BaseError::closed());
      out_.got.push_back({Clock::now(), std::string(message), shared});
    }
    if (n == 0 && stall_ > io::Duration::zero()) co_await timer_.sleep(stall_);
    co_return base::Result<>{};
  }

  Recording& out_;
  std::size_t limit_;
  io::Timer& timer_;
  io::Duration stall_;
};

struct Stream {
  Recording recording;
  io::TaskHandle task;
};

io::Task<void> run_stream(TickerBoard& board, std::shared_ptr<io::Runtime> runtime, Recording& out, std::size_t limit,
                          io::Duration stall, std::chrono::milliseconds period, std::function<std::string()> build,
                          std::optional<std::string> first) {
  RecordingSink sink(out, limit, *runtime, stall);
  co_await board.push(sink, runtime, TickedDocument::Traffic, period, std::move(build), std::move(first));
}

// Starts `n` streams one after the other on one worker; true when they all
// joined one ticker (joins that straddle a step of the phase grid rightly
// make two).
bool start_streams(testing::TestRuntime& rt, TickerBoard& board, std::vector<std::unique_ptr<Stream>>& streams,
                   std::size_t n, std::size_t limit, std::chrono::milliseconds period,
                   const std::function<std::string()>& build, io::Duration stall_first = {}) {
  auto runtime = rt.runtime_ptr();
  return rt.run([&]() -> io::Task<bool> {
    const auto ex = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < n; ++i) {
      auto s = std::make_unique<Stream>();
      s->task = runtime->spawn_on(ex, run_stream(board, runtime, s->recording, limit,
                                                 i == 0 ? stall_first : io::Duration{}, period, build, std::nullopt));
      streams.push_back(std::move(s));
    }
    // The streams join when they first run, on this worker's one thread,
    // right after this handler.
    co_await runtime->sleep(1ms);
    co_return board.ticker_count() == 1;
  }());
}

void wait_ended(const std::vector<std::unique_ptr<Stream>>& streams, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  for (const auto& s : streams) {
    while (!s->task.finished() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s->task.finished());
  }
}

TEST(SharedTicks, FirstTickIsAPeriodInRoundedUpToTheGrid) {
  using ms = std::chrono::milliseconds;
  const struct {
    ms now, period, want;
  } cases[] = {
      {ms(0), ms(1000), ms(1000)},    {ms(1), ms(1000), ms(1100)},
      {ms(1100), ms(1000), ms(2100)}, {ms(1101), ms(1000), ms(2200)},
      {ms(7), ms(250), ms(275)},      {ms(3), ms(5), ms(8)},  // a grid finer than a millisecond
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_shared_tick(c.now, c.period), io::Duration(c.want)) << c.now.count() << " " << c.period.count();
  }
  EXPECT_EQ(first_shared_tick(io::Duration(1), io::Duration(7)), io::Duration(8));
}

// Twenty streams on one worker: each tick builds one message, and every
// stream is handed that same message; the first comes one period in.
TEST(SharedTicks, StreamsOfAWorkerShareOneBuildATick) {
  constexpr auto kPeriod = 100ms;
  constexpr std::size_t kStreams = 20, kMessages = 5;
  testing::TestRuntime rt(2);
  std::unique_ptr<TickerBoard> board;
  std::shared_ptr<std::atomic<int>> builds;
  std::vector<std::unique_ptr<Stream>> streams;
  Clock::time_point started;
  for (int attempt = 0;; ++attempt) {
    if (board) wait_ended(streams, 5s);
    streams.clear();
    board = std::make_unique<TickerBoard>();
    builds = std::make_shared<std::atomic<int>>(0);
    auto build = [builds] { return "tick " + std::to_string(++*builds); };
    started = Clock::now();
    if (start_streams(rt, *board, streams, kStreams, kMessages, kPeriod, build)) break;
    ASSERT_LT(attempt, 3);
  }
  wait_ended(streams, 5s);

  const auto first = streams[0]->recording.copy();
  ASSERT_EQ(first.size(), kMessages);
  EXPECT_GE(first[0].at - started, kPeriod);
  for (const auto& s : streams) {
    const auto got = s->recording.copy();
    ASSERT_EQ(got.size(), kMessages);
    for (std::size_t i = 0; i < kMessages; ++i) {
      EXPECT_EQ(got[i].shared, first[i].shared);
      EXPECT_EQ(got[i].document, first[i].document);
    }
  }
  // One build a tick for all of them (and one more for the tick at which
  // the streams failed their sends).
  EXPECT_LE(*builds, static_cast<int>(kMessages) + 1);
  // The ticker ends at its first tick without streams.
  for (int i = 0; i < 100 && board->ticker_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(board->ticker_count(), 0u);
}

// One stream's first send takes 4.5 periods: the other streams keep their
// pace, and the slow one goes on at the next tick after its send, with no
// burst of the ticks it missed.
TEST(SharedTicks, ASlowStreamMissesTicksAndDelaysNobody) {
  constexpr auto kPeriod = 100ms;
  constexpr std::size_t kMessages = 8;
  testing::TestRuntime rt(2);
  TickerBoard board;
  auto builds = std::make_shared<std::atomic<int>>(0);
  auto build = [builds] { return "tick " + std::to_string(++*builds); };
  std::vector<std::unique_ptr<Stream>> streams;
  start_streams(rt, board, streams, 3, kMessages, kPeriod, build, 450ms);
  wait_ended(streams, 10s);

  const auto slow = streams[0]->recording.copy();
  const auto fast = streams[1]->recording.copy();
  ASSERT_EQ(slow.size(), kMessages);
  ASSERT_EQ(fast.size(), kMessages);
  // The fast streams kept their pace while the slow one's send stalled.
  const auto during = std::count_if(fast.begin(), fast.end(), [&](const Received& r) { return r.at < slow[1].at; });
  EXPECT_GE(during, 4);
  EXPECT_GE(slow[1].at - slow[0].at, 450ms);
  for (std::size_t i = 1; i < slow.size(); ++i) {
    EXPECT_GE(slow[i].at - slow[i - 1].at, kPeriod / 4) << "messages " << i - 1 << " and " << i;
  }
  // It skipped what it missed: its second message is a later tick's.
  EXPECT_NE(slow[1].document, fast[1].document);
}

// The first message can be replaced (the memory stream's zero document);
// later ones are the ticker's.
TEST(SharedTicks, AFirstMessageReplacesTheFirstTicksDocument) {
  testing::TestRuntime rt(1);
  TickerBoard board;
  auto runtime = rt.runtime_ptr();
  Stream s;
  rt.run(
      [&]() -> io::Task<void> {
        co_await run_stream(
            board, runtime, s.recording, 3, {}, 50ms, [] { return std::string("later"); }, std::string("first"));
      }(),
      10s);
  const auto got = s.recording.copy();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].document, "first");
  EXPECT_EQ(got[0].shared, nullptr);
  EXPECT_EQ(got[1].document, "later");
  EXPECT_EQ(got[2].document, "later");
}

}  // namespace
}  // namespace vexa::controller
