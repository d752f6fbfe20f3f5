#include "tunnel/dial_retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <thread>

#include "support/test_runtime.hpp"

namespace vexa::tunnel {
namespace {

using namespace std::chrono_literals;

// Stands in for a dialled connection; counts the ones alive.
struct Conn {
  static inline std::atomic<int> alive{0};
  Conn() { ++alive; }
  Conn(Conn&&) = delete;
  ~Conn() { --alive; }
};
using ConnPtr = std::unique_ptr<Conn>;
using DialOutcome = std::expected<ConnPtr, std::string>;

std::string text(const std::string& e) { return e; }
io::Duration no_pause(std::uint64_t) { return 0ms; }

TEST(DialRetry, FinalErrorsAreTriedOnceOthersTenTimes) {
  testing::TestRuntime t;
  struct Case {
    std::string error;
    int want_dials;
  };
  const std::vector<Case> cases = {
      {"dial tcp: couldn't find ip", 1},
      {"resolve: ip version error here", 1},
      {"ipv6 disabled", 1},
      {"RuntimeDialer.dial_context: direct dial refused: 127.0.0.1:80 is this proxy's own listener", 1},
      {"connection refused", 10},
      {"IPV6 DISABLED", 10},  // matched exactly as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    int dials = 0;
    std::vector<std::uint64_t> pauses;
    auto got = t.run([&]() -> io::Task<std::optional<ConnPtr>> {
      co_return co_await dial_with_retry<ConnPtr>(
          t.runtime(), DialSchedule{},
          [&]() -> io::Task<DialOutcome> {
            ++dials;
            co_return std::unexpected(c.error);
          },
          text,
          [&](std::uint64_t n) {
            pauses.push_back(n);
            return 1ms;
          });
    }());
    EXPECT_FALSE(got);
    EXPECT_EQ(dials, c.want_dials);
    // Every failed dial but a final one is followed by its pause, the
    // tenth too, numbered from 0.
    EXPECT_EQ(pauses.size(), c.want_dials == 1 ? 0u : 10u);
    if (!pauses.empty()) {
      EXPECT_EQ(pauses.back(), 9u);
    }
  }
}

TEST(DialRetry, SuccessAfterFailuresIsHandedOn) {
  testing::TestRuntime t;
  int dials = 0;
  auto got = t.run([&]() -> io::Task<std::optional<ConnPtr>> {
    co_return co_await dial_with_retry<ConnPtr>(
        t.runtime(), DialSchedule{},
        [&]() -> io::Task<DialOutcome> {
          if (++dials < 3) co_return std::unexpected(std::string("refused"));
          co_return std::make_unique<Conn>();
        },
        text, no_pause);
  }());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(dials, 3);
}

TEST(DialRetry, LimitCancelsAHangingDialAndNeverLeaksALateOne) {
  testing::TestRuntime t;
  // A dial that honours cancellation is abandoned at the limit; one that
  // ignores it and completes afterwards, or completes in the very instant
  // the limit passes, must not leave its connection behind.
  struct Case {
    const char* name;
    io::Duration dial_time;
    bool ignores_cancel;
    bool may_win;  // completes with the limit: either side may come first
  };
  const std::vector<Case> cases = {
      {"hanging", 10s, false, false},
      {"late, ignoring cancellation", 300ms, true, false},
      {"at the limit", 200ms, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto got = t.run([&]() -> io::Task<std::optional<ConnPtr>> {
      co_return co_await dial_with_retry<ConnPtr>(
          t.runtime(), DialSchedule{10, 200ms},
          [&]() -> io::Task<DialOutcome> {
            if (c.ignores_cancel) {
              boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, c.dial_time);
              co_await boost::asio::this_coro::reset_cancellation_state(
                  [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
              co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            } else {
              co_await t.runtime().sleep(c.dial_time);
            }
            co_return std::make_unique<Conn>();
          },
          text, no_pause);
    }());
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.may_win) {
      EXPECT_FALSE(got && *got);
    }
    EXPECT_EQ(Conn::alive.load(), got && *got ? 1 : 0);
    got.reset();
    EXPECT_EQ(Conn::alive.load(), 0);
    EXPECT_LT(took, 5s);
  }
}

// Aborting the task while a dial is in flight ends it at the race: none of
// the caller's code after the dial runs.
TEST(DialRetry, AbortDuringTheDialEndsTheTask) {
  testing::TestRuntime t;
  std::atomic<bool> dialling{false}, after{false};
  auto task = [&]() -> io::Task<> {
    (void)co_await dial_with_retry<ConnPtr>(
        t.runtime(), DialSchedule{10, 60s},
        [&]() -> io::Task<DialOutcome> {
          dialling = true;
          co_await t.runtime().sleep(60s);
          co_return std::make_unique<Conn>();
        },
        text, no_pause);
    after = true;
  };
  io::TaskHandle handle = t.runtime().spawn(task());
  auto wait_for = [](const auto& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return dialling.load(); }));
  handle.abort();
  EXPECT_TRUE(wait_for([&] { return handle.finished(); }));
  EXPECT_FALSE(after.load());
  EXPECT_EQ(Conn::alive.load(), 0);
}

}  // namespace
}  // namespace vexa::tunnel
