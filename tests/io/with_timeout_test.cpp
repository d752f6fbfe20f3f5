// with_timeout and with_deadline: the outcome of an operation that ends in
// time, none for one that does not, and a late operation cancelled for
// real; the limit on the steady clock or on the clock a caller passes.
#include "io/with_timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace vexa::io
