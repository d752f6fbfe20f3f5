// The sweep over half-closed relays, on a plain io_context run by the test
// thread, with watches whose open direction the test plays.
#include "relay/half_closed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vexa::relay::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = SweepClock;

// A relay's open direction as the test plays it: an odd beat waits, an
// even one moves.
class PlayedWatch final : public HalfClosedWatch {
 public:
  std::uint32_t open_beat() const override { return beat; }
  void cut() override {
    EXPECT_FALSE(listed()) << "cut while still listed";
    cut_at = Clock::now();
  }
  void waits_again() { beat += 2; }

  std::uint32_t beat = 1;
  std::optional<Clock::time_point> cut_at;
};

// A cut between the limit and a quarter more after `from`; a loaded
// machine gets some slack.
void expect_cut_in_time(const PlayedWatch& w, Clock::time_point from, io::Duration limit) {
  ASSERT_TRUE(w.cut_at.has_value());
  EXPECT_FALSE(w.listed());
  EXPECT_GE(*w.cut_at - from, limit);
  EXPECT_LE(*w.cut_at - from, limit + limit / 4 + 400ms);
}

// Runs `steps` (each at its offset from now) on the context, and the
// context until `until`.
void play(asio::io_context& ioc, std::vector<std::pair<Clock::duration, std::function<void()>>> steps,
          Clock::duration until) {
  const auto start = Clock::now();
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  for (auto& [at, step] : steps) {
    timers.push_back(std::make_unique<asio::steady_timer>(ioc, start + at));
    timers.back()->async_wait([step = std::move(step)](const boost::system::error_code& ec) {
      if (!ec) step();
    });
  }
  ioc.run_for(until - (Clock::now() - start));
}

// Relays on one sweep, each in its own state: only those whose open
// direction waited all along are cut, between their limit and a quarter
// more after their last move.
TEST(HalfClosedSweep, CutsWatchesThatWaitedForTheirLimitAndNoOthers) {
  constexpr auto kLimit = 400ms;
  struct Case {
    const char* name;
    Clock::duration moves_until;  // a move every 50 ms until then
    bool busy;                    // moving all along (a spell that never waits)
    std::optional<Clock::duration> leaves;
    bool cut;
  };
  const Case cases[] = {
      {"silent", 0ms, false, std::nullopt, true},
      {"moves for a while, then silent", 700ms, false, std::nullopt, true},
      {"keeps moving", 2950ms, false, std::nullopt, false},
      {"busy all along", 0ms, true, std::nullopt, false},
      {"leaves before its limit", 0ms, false, 200ms, false},
      {"leaves after others were cut", 2950ms, false, 1500ms, false},
  };
  asio::io_context ioc;
  HalfClosedSweep sweep(ioc.get_executor());
  std::vector<std::unique_ptr<PlayedWatch>> watches;
  std::vector<Clock::time_point> last_move;
  std::vector<std::pair<Clock::duration, std::function<void()>>> steps;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    watches.push_back(std::make_unique<PlayedWatch>());
    if (c.busy) watches[i]->beat = 2;
    // Read before the sweep takes its own reading, so that a cut exactly
    // at the limit of the sweep's clock is not early by this test's.
    last_move.push_back(Clock::now());
    sweep.add(*watches[i], kLimit);
    for (auto at = 50ms; at <= c.moves_until; at += 50ms) {
      steps.emplace_back(at, [&, i] {
        if (!watches[i]) return;
        watches[i]->waits_again();
        last_move[i] = Clock::now();
      });
    }
    if (c.leaves) steps.emplace_back(*c.leaves, [&, i] { watches[i].reset(); });
  }
  play(ioc, std::move(steps), 3s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!c.cut) {
      if (watches[i]) {
        EXPECT_FALSE(watches[i]->cut_at.has_value());
      }
      continue;
    }
    expect_cut_in_time(*watches[i], last_move[i], kLimit);
  }
}

// A watch listed with a shorter limit than the running period's (a 60 s
// relay's 15 s) is looked at in time for its own.
TEST(HalfClosedSweep, AShorterLimitListedLaterIsLookedAtInTime) {
  constexpr auto kLimit = 400ms;
  asio::io_context ioc;
  HalfClosedSweep sweep(ioc.get_executor());
  PlayedWatch long_limit;
  sweep.add(long_limit, 60s);
  ioc.run_for(300ms);
  PlayedWatch short_limit;
  const auto added = Clock::now();
  sweep.add(short_limit, kLimit);
  ioc.run_for(2s);
  expect_cut_in_time(short_limit, added, kLimit);
  EXPECT_FALSE(long_limit.cut_at.has_value());
  EXPECT_TRUE(long_limit.listed());
}

// The timer runs only while something is listed: an idle worker is not
// woken by it, and the next relay to half-close starts it again.
TEST(HalfClosedSweep, RunsOnlyWhileSomethingIsListed) {
  constexpr auto kLimit = 400ms;
  asio::io_context ioc;
  HalfClosedSweep sweep(ioc.get_executor());
  auto busy = std::make_unique<PlayedWatch>();
  busy->beat = 2;
  sweep.add(*busy, kLimit);
  ioc.run_for(600ms);
  EXPECT_FALSE(ioc.stopped()) << "the sweep stopped with a relay listed";
  EXPECT_FALSE(busy->cut_at.has_value());
  busy.reset();
  const auto emptied = Clock::now();
  ioc.run_for(5s);
  EXPECT_TRUE(ioc.stopped()) << "the sweep kept its context busy with nothing listed";
  EXPECT_LT(Clock::now() - emptied, 2s);

  ioc.restart();
  PlayedWatch silent;
  const auto added = Clock::now();
  sweep.add(silent, kLimit);
  ioc.run_for(5s);
  expect_cut_in_time(silent, added, kLimit);
  EXPECT_TRUE(ioc.stopped());
}

// A stopped sweep (its context shutting down) cuts nothing, and watches
// still listed when a sweep goes are let go: leaving afterwards touches
// nothing of it.
TEST(HalfClosedSweep, StoppedOrGoneSweepsCutNothingAndLetTheirWatchesGo) {
  asio::io_context ioc;
  PlayedWatch outlives;
  {
    auto sweep = std::make_unique<HalfClosedSweep>(ioc.get_executor());
    PlayedWatch before_stop;
    sweep->add(before_stop, 10ms);
    sweep->stop();
    PlayedWatch after_stop;
    sweep->add(after_stop, 10ms);
    sweep->add(outlives, 10ms);
    ioc.run_for(300ms);
    EXPECT_FALSE(before_stop.cut_at.has_value());
    EXPECT_FALSE(after_stop.cut_at.has_value());
    EXPECT_TRUE(outlives.listed());
    // before_stop and after_stop leave before the sweep goes, outlives after.
  }
  EXPECT_FALSE(outlives.listed());
  outlives.leave();
  ioc.restart();
  ioc.run_for(100ms);
  EXPECT_TRUE(ioc.stopped());
}

}  // namespace
}  // namespace vexa::relay::detail
