// The log sink and its broadcast channel.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/broadcast.hpp"
#include "log/log.hpp"
#include "support/test_runtime.hpp"

namespace vexa::log {
namespace {

// Points standard error at a pipe drained by a thread, for as long as it
// lives; text() gives back what was written.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    // The smallest pipe: a long line cannot go in one piece, so lines of
    // different threads interleave unless the writer keeps them apart.
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    // This duplicate keeps the real standard error reachable. Once fds_[1] is closed, descriptor 2
    // is the only write end left, so pointing it elsewhere is what gives the reader its end of
    // file.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    ::close(fds_[1]);
    // Must drain while the test is still writing: with so small a pipe, a writer would otherwise
    // block for good.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  // Restores standard error and joins the reader even when a failed ASSERT leaves the test early;
  // destroying a joinable thread would terminate the process.
  ~StderrCapture() { text(); }

  // The first call ends the capture, and saved_ at -1 marks that; later calls return the same
  // text.
  const std::string& text() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);  // closes the pipe's last write end
      ::close(saved_);
      saved_ = -1;
      // Until this join the reader thread owns text_; after it the text is complete and can be
      // read without a lock.
      reader_.join();
      ::close(fds_[0]);
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// Restores the threshold a test changed.
struct ThresholdScope {
  // The initializer reads the old value before the body replaces it.
  explicit ThresholdScope(LogLevel level) : saved(log_level_cell().load()) { set_log_level(level); }
  ~ThresholdScope() { log_level_cell().store(saved); }
  std::int8_t saved;
};

// Takes what is queued without waiting; the missed counts are dropped.
std::vector<LogRecord> drain(BroadcastReceiver<LogRecord>& rx) {
  std::vector<LogRecord> out;
  while (auto d = rx.try_recv()) out.push_back(d->value);
  return out;
}

TEST(Broadcast, ReceiversSeeEverySendAfterSubscribingInOrder) {
  auto ch = Broadcast<int>::create(4);
  EXPECT_EQ(ch->send(1), 0u) << "nobody subscribed: dropped";
  auto a = ch->subscribe();
  EXPECT_EQ(ch->send(2), 1u);
  auto b = ch->subscribe();
  ch->send(3);
  EXPECT_EQ(a.try_recv()->value, 2);
  EXPECT_EQ(a.try_recv()->value, 3);
  EXPECT_FALSE(a.try_recv());
  EXPECT_EQ(b.try_recv()->value, 3) << "a later subscriber starts after its subscription";
  EXPECT_FALSE(b.try_recv());
}

TEST(Broadcast, LaggingReceiverLosesTheOldestAndIsToldHowMany) {
  auto ch = Broadcast<int>::create(4);
  auto rx = ch->subscribe();
  for (int i = 0; i < 10; ++i) ch->send(i);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  // Ten sends into four places leave 6, 7, 8 and 9, so 0 to 5 are the six missed.
  EXPECT_EQ(first->value, 6);
  EXPECT_EQ(first->missed, 6u);
  for (int i = 7; i < 10; ++i) {
    auto d = rx.try_recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, i);
    // The loss is reported once, with the first value after the gap.
    EXPECT_EQ(d->missed, 0u);
  }
  EXPECT_FALSE(rx.try_recv());
}

TEST(Broadcast, DroppedReceiverUnsubscribes) {
  auto ch = Broadcast<int>::create(4);
  {
    auto rx = ch->subscribe();
    EXPECT_EQ(ch->receiver_count(), 1u);
  }
  EXPECT_EQ(ch->receiver_count(), 0u);
  EXPECT_EQ(ch->send(1), 0u);
}

TEST(Broadcast, RecvWaitsForASendFromAnotherThread) {
  testing::TestRuntime rt;
  auto ch = Broadcast<std::string>::create(8);
  auto rx = ch->subscribe();
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ch->send("hello");
  });
  auto got = rt.run(rx.recv());
  sender.join();
  EXPECT_EQ(got.value, "hello");
}

TEST(Broadcast, AbortedRecvUnwinds) {
  testing::TestRuntime rt;
  auto ch = Broadcast<int>::create(8);
  auto rx = ch->subscribe();
  std::atomic<bool> ran_on{false};
  // The receiver and flag come in as parameters, not captures: the closure is a temporary that
  // dies with this statement, while the coroutine frame keeps its own references to them.
  auto handle = rt.runtime().spawn([](BroadcastReceiver<int>& r, std::atomic<bool>& after) -> io::Task<> {
    co_await r.recv();
    after = true;
  }(rx, ran_on));
  // Gives the coroutine time to reach its wait, so that the abort hits a suspended recv.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  handle.abort();
  for (int i = 0; i < 500 && !handle.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(handle.finished());
  // A receiver still waiting would be woken by this value and set the flag.
  ch->send(1);
  EXPECT_FALSE(ran_on.load());
}

TEST(LogSink, ThresholdStartsAtInfoAndSelectsStderrLines) {
  EXPECT_EQ(log_level_cell().load(), 1) << "info at process start";
  struct Case {
    LogLevel threshold;
    const char* expected;
  } cases[] = {
      {LogLevel::Debug, "d\ni\nw\ne\n"}, {LogLevel::Info, "i\nw\ne\n"}, {LogLevel::Warning, "w\ne\n"},
      {LogLevel::Error, "e\n"},          {LogLevel::Silent, ""},
  };
  for (const auto& c : cases) {
    ThresholdScope scope(c.threshold);
    // Subscribed before the first emit, since a receiver gets only later sends; a fresh one per
    // case keeps the count at four.
    auto rx = log_channel().subscribe();
    StderrCapture cap;
    emit_log(LogLevel::Debug, "d");
    emit_log(LogLevel::Info, "i");
    emit_log_str(LogLevel::Warning, "w");
    emit_log_str(LogLevel::Error, "e");
    EXPECT_EQ(cap.text(), c.expected) << static_cast<int>(c.threshold);
    // Subscribers get every record whatever the threshold.
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].message, "d");
    EXPECT_EQ(got[0].level, LogLevel::Debug);
    EXPECT_EQ(got[3].message, "e");
    EXPECT_EQ(got[3].level, LogLevel::Error);
  }
}

TEST(LogSink, CellValuesOutsideTheLevelsMeanSilent) {
  EXPECT_EQ(effective_threshold(-1), LogLevel::Silent);
  EXPECT_EQ(effective_threshold(4), LogLevel::Silent);
  EXPECT_EQ(effective_threshold(100), LogLevel::Silent);
  EXPECT_EQ(effective_threshold(0), LogLevel::Debug);
  EXPECT_EQ(effective_threshold(3), LogLevel::Error);
}

TEST(LogSink, ManyRecordsNeverBlockOnASubscriberThatDoesNotRead) {
  // Keeps ten thousand lines off standard error; the channel is fed all the same.
  ThresholdScope scope(LogLevel::Silent);
  auto idle = log_channel().subscribe();
  for (int i = 0; i < 10000; ++i) emit_log(LogLevel::Info, "record " + std::to_string(i));
  auto first = idle.try_recv();
  ASSERT_TRUE(first);
  // The survivors are the newest kLogChannelCapacity records, so the count missed is also the
  // index of the oldest one left.
  EXPECT_EQ(first->missed, 10000u - kLogChannelCapacity);
  EXPECT_EQ(first->value.message, "record " + std::to_string(10000 - kLogChannelCapacity));
  EXPECT_EQ(drain(idle).size(), kLogChannelCapacity - 1);
}

TEST(LogSink, LinesOfConcurrentThreadsNeverInterleave) {
  // Lines longer than a pipe writes atomically, so only the sink's own lock
  // keeps them whole.
  constexpr int kThreads = 4, kLines = 50;
  StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        emit_log(LogLevel::Error, std::string(8000, static_cast<char>('a' + t)) + std::to_string(i));
      }
    });
  }
  // All writers must finish before text() puts standard error back, or their late lines would miss
  // the pipe.
  for (auto& th : threads) th.join();
  const std::string& text = cap.text();
  std::set<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    ASSERT_GE(line.size(), 8000u);
    // A line is 8000 copies of its thread's letter, then the index, so the first differing
    // character must be the digit at 8000.
    EXPECT_EQ(line.find_first_not_of(line[0]), 8000u) << "a line mixes two writers";
    lines.insert(line);
  }
  // Nothing follows the last newline, so no line was cut short.
  EXPECT_EQ(start, text.size());
  // Letter and index make each line unique: 4 threads times 50 lines give 200 entries, and a lost
  // or repeated line would leave fewer.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace vexa::log
