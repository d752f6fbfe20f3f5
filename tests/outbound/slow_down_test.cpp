/*
 * Checks how the delay between retries grows and when a dialer starts to apply it. The backoff is
 * tested alone first, with a fixed random value so that each delay is an exact number. The dialer
 * is then run against real loopback sockets, where failures raise a count, a high enough count
 * brings waits in front of later attempts, and a success clears both the count and the backoff.
 */
#include "outbound/slow_down.hpp"

#include <gtest/gtest.h>

#include "adapter_test_support.hpp"
#include "support/refusing_port.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound {
namespace {

using namespace std::chrono_literals;
using vexa::testing::TestRuntime;

std::shared_ptr<test::FixedRand> rand_of(double r) { return std::make_shared<test::FixedRand>(r); }

TEST(BackoffTest, ForAttempt) {
  struct Case {
    std::string name;
    io::Duration min, max;
    double factor;
    double r;
    double attempt;
    io::Duration want;
  };
  // The delay is min + r * (min * factor^attempt - min), held to max. Half jitter at attempt 2: 10
  // ms * 4 = 40 ms, and 10 + 0.5 * 30 = 25 ms. With r = 0.999999 at attempt 3, 10 ms + 0.999999 *
  // 70 ms = 79999930 ns. At attempt 1e6 the power overflows a double to infinity, yet r = 0 must
  // still give min.
  const std::vector<Case> cases = {
      {"attempt 0 is min whatever the jitter", 10ms, 1s, 2, 0.99, 0, 10ms},
      {"full jitter reaches the power", 10ms, 1s, 2, 0.999999, 3, io::Duration(79999930)},
      {"half jitter", 10ms, 1s, 2, 0.5, 2, 25ms},
      {"no jitter stays at min", 10ms, 1s, 2, 0, 5, 10ms},
      {"cut to max", 10ms, 1s, 2, 0.99, 10, 1s},
      {"huge attempt is max", 10ms, 1s, 2, 0.5, 1e6, 1s},
      {"huge attempt without jitter is min", 10ms, 1s, 2, 0, 1e6, 10ms},
      {"min equal to max", 1s, 1s, 2, 0.5, 3, 1s},
      {"min above max", 2s, 1s, 2, 0.5, 0, 1s},
      {"zero min and max", 0ms, 0ms, 2, 0, 0, 100ms},
      {"zero max is 10 s", 0ms, 0ms, 2, 0.99, 30, 10s},
      {"factor 0 is 2", 10ms, 1s, 0, 0.5, 2, 25ms},
      {"negative factor is 2", 10ms, 1s, -3, 0.5, 2, 25ms},
      {"factor 3", 10ms, 1s, 3, 0.5, 2, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(c.min, c.max, c.factor, rand_of(c.r));
    EXPECT_EQ(b.for_attempt(c.attempt), c.want);
    // Asking for a given attempt leaves the counter alone; duration() is what moves it.
    EXPECT_EQ(b.attempt(), 0u);
  }
}

TEST(BackoffTest, DurationAdvancesFromAttemptZero) {
  Backoff b(10ms, 1s, 2, rand_of(0.5));
  EXPECT_EQ(b.duration(), 10ms);
  EXPECT_EQ(b.duration(), 15ms);
  EXPECT_EQ(b.duration(), 25ms);
  EXPECT_EQ(b.attempt(), 3u);
  b.reset();
  EXPECT_EQ(b.duration(), 10ms);
}

// Dials through a SlowDownDialer over the real dialer: failures go to a
// closed loopback port, successes to a listener. The recording runtime shows
// which attempts waited and for how long.
class SlowDownDialerTest : public ::testing::Test {
 protected:
  io::Task<bool> dial(std::uint16_t port) {
    std::string network = "tcp";
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto r = co_await dialer_.dial_context(std::move(network), std::move(address));
    co_return r.has_value();
  }

  // Declared first because the members below are built from it, and so destroyed last.
  TestRuntime t_;
  std::shared_ptr<test::RecordingRuntime> runtime_ = std::make_shared<test::RecordingRuntime>(t_.runtime_ptr());
  // The inner dialer uses the plain runtime and the gate the recording one, so the recorded sleeps
  // are the gate's own.
  SlowDownDialer dialer_{std::make_shared<rt::RuntimeDialer>(t_.runtime_ptr(), rt::RuntimeDialerOptions{}), runtime_,
                         SlowDown::default_backoff(rand_of(0.5))};
};

TEST_F(SlowDownDialerTest, WaitsFromTheTwelfthAttemptAndSuccessResets) {
  t_.run([&]() -> io::Task<> {
    const testing::RefusingPort refusing;
    const auto closed = refusing.port();
    for (int i = 1; i <= 10; ++i) EXPECT_FALSE(co_await dial(closed));
    EXPECT_EQ(dialer_.state().err_times(), 10);
    // The eleventh starts at once, the twelfth waits for attempt 0 (10 ms),
    // the thirteenth for attempt 1.
    EXPECT_FALSE(co_await dial(closed));
    EXPECT_TRUE(runtime_->sleeps().empty());
    EXPECT_FALSE(co_await dial(closed));
    EXPECT_EQ(runtime_->sleeps(), std::vector<io::Duration>{10ms});
    EXPECT_FALSE(co_await dial(closed));
    EXPECT_EQ(runtime_->sleeps(), (std::vector<io::Duration>{10ms, 15ms}));

    auto echo = co_await test::start_echo(t_.runtime(), "127.0.0.1:0");
    EXPECT_TRUE(co_await dial(echo->local.port));  // waits once more, then succeeds
    EXPECT_EQ(runtime_->sleeps().size(), 3u);
    // Both must clear: the count decides whether to wait, the backoff for how long.
    EXPECT_EQ(dialer_.state().err_times(), 0);
    EXPECT_EQ(dialer_.state().backoff().attempt(), 0u);

    // Ten fresh failures are free again and the next wait starts at attempt 0.
    for (int i = 1; i <= 11; ++i) EXPECT_FALSE(co_await dial(closed));
    EXPECT_EQ(runtime_->sleeps().size(), 3u);
    EXPECT_FALSE(co_await dial(closed));
    // Without the reset this would be attempt 3: 10 + 0.5 * (80 - 10) = 45 ms.
    EXPECT_EQ(runtime_->sleeps().back(), 10ms);
  }());
}

TEST_F(SlowDownDialerTest, ListenPacketPassesThroughTheGate) {
  t_.run([&]() -> io::Task<> {
    std::string udp = "udp", any, garbage = "not an address";
    auto r = co_await dialer_.listen_packet(udp, any, std::nullopt);
    EXPECT_TRUE(r);
    EXPECT_EQ(dialer_.state().err_times(), 0);
    auto bad = co_await dialer_.listen_packet(udp, garbage, std::nullopt);
    EXPECT_FALSE(bad);
    // The expected count follows the actual outcome, so it stays meaningful even if the check
    // above has failed.
    EXPECT_EQ(dialer_.state().err_times(), bad ? 0 : 1);
  }());
}

}  // namespace
}  // namespace vexa::outbound
