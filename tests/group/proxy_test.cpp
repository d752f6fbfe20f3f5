/*
 * Checks how a proxy wrapper keeps probe results around an outbound and answers from them. Results
 * are mostly fed in by hand through record_result, which updates an overall history and one for
 * the probed URL; the liveness, delay and snapshot reads are then compared with what was fed in. A
 * stepping clock makes the order of records visible without waiting. One test dials a real
 * loopback echo server to show that ordinary traffic leaves no record, and the last two run
 * readers and writers on several threads.
 */
#include "group/proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../outbound/adapter_test_support.hpp"
#include "outbound/builtin.hpp"
#include "support/test_runtime.hpp"

namespace vexa::group {
namespace {

using vexa::testing::TestRuntime;

// Each reading of the seconds moves time on by one, so records made in the same instant still get
// different, rising stamps. The first reading is 1001. The counter is mutable because the clock's
// interface is const.
class StepClock final : public base::WallClock {
 public:
  std::int64_t unix_time_now() const override { return ++now_; }
  // Reports the current step without advancing it.
  std::int64_t unix_time_micros() const override { return now_ * 1000000; }

 private:
  mutable std::int64_t now_ = 1000;
};

class ProxyWrapperTest : public ::testing::Test {
 protected:
  TestRuntime t_;
  // Declared after the runtime it uses, so it is destroyed first. The DIRECT outbound gets a null
  // dialer here, since these tests only record and read; the test that dials builds its own
  // wrapper.
  std::shared_ptr<ProxyWrapper> proxy_ = std::make_shared<ProxyWrapper>(
      builtin_direct(nullptr, t_.runtime_ptr()), std::make_shared<StepClock>(), t_.runtime_ptr(), true);
};

std::vector<std::uint16_t> delays(const std::vector<DelayRecord>& records) {
  std::vector<std::uint16_t> out;
  for (const auto& r : records) out.push_back(r.delay);
  return out;
}

TEST_F(ProxyWrapperTest, NewWrapperIsAliveWithoutHistory) {
  for (const char* url : {"", "http://a/", "https://b/x"}) {
    EXPECT_TRUE(proxy_->alive_for(url));
    // 65535, the largest value the type holds, stands for no known delay, so an untested member
    // compares as the slowest.
    EXPECT_EQ(proxy_->last_delay_for(url), 65535);
  }
  EXPECT_TRUE(proxy_->delay_history().empty());
  EXPECT_TRUE(proxy_->extra().empty());
  EXPECT_TRUE(proxy_->unified_delay());
  EXPECT_EQ(proxy_->name(), "DIRECT");
  EXPECT_EQ(proxy_->adapter_type(), AdapterType::Direct);
  EXPECT_TRUE(proxy_->is_ip_level());
  EXPECT_EQ(proxy_->adapter()->name(), "DIRECT");
}

TEST_F(ProxyWrapperTest, HistoriesKeepTheNewestTen) {
  // Eleven results, 10 to 110, against a limit of ten: the oldest, 10, drops out of both the
  // overall history and the one for the URL.
  for (std::uint16_t d = 1; d <= 11; ++d) proxy_->record_result("u", d * 10, true, true);
  const std::vector<std::uint16_t> newest = {20, 30, 40, 50, 60, 70, 80, 90, 100, 110};
  EXPECT_EQ(delays(proxy_->delay_history()), newest);
  const auto extra = proxy_->extra();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(delays(extra.at("u").history), newest);
  EXPECT_TRUE(extra.at("u").alive);
  EXPECT_EQ(proxy_->last_delay_for("u"), 110);
  // Time stamps come from the clock, one reading per result, oldest first.
  const auto history = proxy_->delay_history();
  EXPECT_LT(history.front().time, history.back().time);
  EXPECT_EQ(history.back(), extra.at("u").history.back());
}

// The two flags act at different levels. A probe that got an answer with an unwanted status, such
// as delay 120 with ok true and status_ok false, counts as alive with 120 overall, but as dead
// with a 0 record for its URL.
TEST_F(ProxyWrapperTest, RecordedOutcomes) {
  struct Step {
    std::string url;
    std::uint16_t delay;
    bool ok;
    bool status_ok;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::uint16_t overall_delay;  // newest overall record
    // A URL with no record of its own falls back to the overall flag.
    bool overall_alive;           // alive_for of an untested URL
    std::uint16_t url_delay;      // newest record of steps.back().url
    bool url_alive;
    // Differs from the newest record when the URL is dead: the history then holds 0, while
    // last_delay_for answers 65535.
    std::uint16_t last_delay;
  };
  const std::vector<Case> cases = {
      {"success", {{"u", 120, true, true}}, 120, true, 120, true, 120},
      {"failed probe", {{"u", 120, false, false}}, 0, false, 0, false, 65535},
      {"rejected status", {{"u", 120, true, false}}, 120, true, 0, false, 65535},
      // Kept as 1: a 0 in the history means a failed probe, and the
      // fastest member must not read as the slowest.
      {"below one millisecond", {{"u", 0, true, true}}, 1, true, 1, true, 1},
      {"other URL decides the overall flag",
       {{"u", 50, true, true}, {"v", 0, false, false}},
       0,
       false,
       0,
       false,
       65535},
      {"empty URL is a key of its own", {{"", 80, true, true}}, 80, true, 80, true, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each case, so that no history or overall flag carries over from the one
    // before.
    ProxyWrapper p(builtin_direct(nullptr, t_.runtime_ptr()), std::make_shared<StepClock>(), t_.runtime_ptr(), false);
    for (const auto& s : c.steps) p.record_result(s.url, s.delay, s.ok, s.status_ok);
    // The per-URL checks look at the last step only. With u succeeding and then v failing, they
    // read v, and the overall flag follows v too.
    const auto& last = c.steps.back().url;
    EXPECT_EQ(p.delay_history().back().delay, c.overall_delay);
    EXPECT_EQ(p.alive_for("never-tested"), c.overall_alive);
    EXPECT_EQ(p.extra().at(last).history.back().delay, c.url_delay);
    EXPECT_EQ(p.alive_for(last), c.url_alive);
    EXPECT_EQ(p.last_delay_for(last), c.last_delay);
  }
}

TEST_F(ProxyWrapperTest, EmptyUrlAsksTheOverallFlagUntilTestedItself) {
  // The failure is recorded for u, and the empty URL, still untested, reads dead through the
  // overall flag.
  proxy_->record_result("u", 10, false, false);
  EXPECT_FALSE(proxy_->alive_for(""));
  proxy_->record_result("", 10, true, false);
  // Overall alive again, but the empty URL's own entry says dead.
  EXPECT_TRUE(proxy_->alive_for("other"));
  EXPECT_FALSE(proxy_->alive_for(""));
}

TEST_F(ProxyWrapperTest, ExtraIsACopy) {
  proxy_->record_result("u", 10, true, true);
  // Taken between two results: it must still hold one record after the second arrives, while a new
  // call shows two.
  auto snapshot = proxy_->extra();
  proxy_->record_result("u", 20, true, true);
  EXPECT_EQ(snapshot.at("u").history.size(), 1u);
  EXPECT_EQ(proxy_->extra().at("u").history.size(), 2u);
}

TEST_F(ProxyWrapperTest, DialsForwardWithoutRecording) {
  t_.run([&]() -> io::Task<> {
    // Port 0 lets the system choose a free port; the dial below uses the address the server
    // actually got.
    auto echo = co_await outbound::test::start_echo(t_.runtime(), "127.0.0.1:0");
    ProxyWrapper p(builtin_direct(std::make_shared<rt::RuntimeDialer>(t_.runtime_ptr(), rt::RuntimeDialerOptions{}),
                                  t_.runtime_ptr()),
                   std::make_shared<StepClock>(), t_.runtime_ptr(), false);
    Metadata md;
    md.destination_ip = echo->local.ip;
    md.destination_port = echo->local.port;
    auto conn = co_await p.dial_context(md);
    // Thrown because gtest's ASSERT macros expand to a plain return, which a coroutine can't
    // contain.
    if (!conn) throw std::runtime_error(conn.error()->message());
    // The wrapper adds no name of its own.
    EXPECT_EQ((*conn)->chains(), std::vector<std::string>{"DIRECT"});
    EXPECT_TRUE(p.delay_history().empty());
    EXPECT_TRUE(p.extra().empty());
  }());
}

TEST_F(ProxyWrapperTest, ConcurrentRecordsStayWholeAndBounded) {
  // Two threads write to each URL, 2000 results in all, while also reading. Every delay is 7, so
  // any other value or a history longer than ten would betray a damaged record.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      for (int n = 0; n < 500; ++n) {
        proxy_->record_result(i % 2 ? "a" : "b", 7, true, true);
        (void)proxy_->extra();
        (void)proxy_->last_delay_for("a");
      }
    });
  }
  // Joined before the final reads, so those see every result.
  for (auto& th : threads) th.join();
  EXPECT_EQ(proxy_->delay_history().size(), 10u);
  EXPECT_EQ(delays(proxy_->extra().at("a").history), std::vector<std::uint16_t>(10, 7));
}

TEST_F(ProxyWrapperTest, UrlRecordsAddedWhileReadAreFoundWhole) {
  // Group choices read alive_for and last_delay_for on many threads while
  // a health check adds records for new URLs: a reader sees each URL either
  // untested (alive, no delay) or with its one recorded delay.
  constexpr int kUrls = 64;
  // Gives each index its own URL, and with it its own expected delay of 100 + i.
  auto url = [](int i) { return "http://127.0.0.1:9/u" + std::to_string(i); };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop.load())
        for (int i = 0; i < kUrls; ++i) {
          const std::uint16_t d = proxy_->last_delay_for(url(i));
          // Each URL is recorded once, so only two delays are legal: none yet, or its own, such as
          // 105 for index 5. All results are successes, so a URL must read alive at any moment.
          // Mismatches are counted and asserted once the threads are done.
          if (!proxy_->alive_for(url(i)) || (d != kNoDelay && d != 100 + i)) ++wrong;
        }
    });
  for (int i = 0; i < kUrls; ++i) proxy_->record_result(url(i), static_cast<std::uint16_t>(100 + i), true, true);
  // Set only after the last record, so the readers keep running throughout the writes.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kUrls; ++i) EXPECT_EQ(proxy_->last_delay_for(url(i)), 100 + i);
  EXPECT_EQ(proxy_->extra().size(), static_cast<std::size_t>(kUrls));
}

}  // namespace
}  // namespace vexa::group
