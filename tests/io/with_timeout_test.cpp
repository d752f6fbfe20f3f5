// with_timeout and with_deadline: the outcome of an operation that ends in
// time, none for one that does not, and a late operation cancelled for
// real; the limit on the steady clock or on the clock a caller passes; a
// race cancelled from outside reports what the operation ends with.
#include "io/with_timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <string>

#include "io/waker.hpp"
#include "support/test_runtime.hpp"

namespace vexa::io {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

Task<int> seven_after(Timer& clock, Duration d) {
  co_await clock.sleep(d);
  co_return 7;
}

// Marks `woke` only if its wait ends by a wake-up.
Task<void> wait_then_mark(WakerPtr waker, bool& woke) {
  co_await waker->wait();
  woke = true;
}

// A clock whose every sleep ends at once, as a test that shortens time has.
class NoWaitClock final : public Timer {
 public:
  explicit NoWaitClock(Timer& inner) : inner_(inner) {}
  asio::awaitable<void> sleep(Duration) override { return inner_.sleep(Duration::zero()); }
  Duration now() const override { return inner_.now(); }

 private:
  Timer& inner_;
};

TEST(WithTimeout, AnOutcomeInTimeIsKeptWhateverTheLimit) {
  testing::TestRuntime t;
  Timer& clock = t.runtime();
  const auto start = Clock::now();
  // Limits past the clock's range never pass, and do not overflow it.
  for (const Duration limit : {Duration(std::chrono::seconds(20)), Duration::max()}) {
    EXPECT_EQ(t.run(with_timeout(seven_after(clock, milliseconds(1)), limit)), 7);
    EXPECT_EQ(t.run(with_timeout(seven_after(clock, milliseconds(1)), limit, clock)), 7);
  }
  EXPECT_EQ(t.run(with_deadline(seven_after(clock, milliseconds(1)), Clock::time_point::max())), 7);
  // The losing timer went with the call: nothing waited for it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(WithTimeout, ALateOperationIsCancelledForReal) {
  testing::TestRuntime t;
  NoWaitClock no_wait(t.runtime());
  struct Case {
    const char* what;
    std::function<Task<bool>(Task<void>)> limited;
  };
  const Case cases[] = {
      {"steady clock", [](Task<void> op) { return with_timeout(std::move(op), milliseconds(20)); }},
      {"given clock", [&](Task<void> op) { return with_timeout(std::move(op), std::chrono::hours(1), no_wait); }},
      {"deadline passed", [](Task<void> op) { return with_deadline(std::move(op), Clock::now() - milliseconds(1)); }},
  };
  for (const auto& c : cases) {
    auto waker = make_waker();
    bool woke = false;
    EXPECT_FALSE(t.run(c.limited(wait_then_mark(waker, woke)))) << c.what;
    // The wait was taken back: a wake-up now finds no waiter and leaves a
    // permit, and the operation never runs on.
    waker->wake();
    t.run(t.runtime().sleep(milliseconds(5)));
    EXPECT_FALSE(woke) << c.what;
  }
  auto waker = make_waker();
  waker->wake();
  bool woke = false;
  EXPECT_TRUE(t.run(with_timeout(wait_then_mark(waker, woke), std::chrono::hours(1))));
  EXPECT_TRUE(woke);
}

// Waits an hour unless cancelled, then ends with 9: an operation that turns
// a cancellation into an outcome of its own.
Task<int> nine_once_cancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? 9 : 0;
}

// No default value: the race must carry it another way.
struct Named {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string name;
};

Task<Named> named_after(Timer& clock, Duration d) {
  co_await clock.sleep(d);
  co_return Named("late");
}

TEST(WithTimeout, ACancelledRaceReportsTheOperationAndValuesNeedNoDefault) {
  testing::TestRuntime t;
  // Cancelled from outside, the limit's own wait ends too but is no win:
  // the operation's outcome comes back, not "the limit passed".
  const std::optional<int> got = t.run([]() -> Task<std::optional<int>> {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal stop;
    std::optional<std::optional<int>> outcome;
    asio::co_spawn(ex, with_timeout(nine_once_cancelled(), std::chrono::hours(1)),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, std::optional<int> v) {
                     outcome = v;
                   }));
    asio::steady_timer pause(ex, milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
    stop.emit(asio::cancellation_type::terminal);
    while (!outcome) co_await asio::post(ex, asio::use_awaitable);
    co_return *outcome;
  }());
  EXPECT_EQ(got, std::optional<int>(9));

  Timer& clock = t.runtime();
  const auto late = t.run(with_timeout(named_after(clock, milliseconds(1)), std::chrono::seconds(20)));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->name, "late");
  EXPECT_FALSE(t.run(with_timeout(named_after(clock, std::chrono::hours(1)), milliseconds(5))));
}

}  // namespace
}  // namespace vexa::io
