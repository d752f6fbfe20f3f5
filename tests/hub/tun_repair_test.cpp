/*
 * Drives the replacement of a TUN generation, first by calling the repair directly and then
 * through the worker that reacts to failures. The direct cases use a real owner with a scripted
 * starter and share the process-wide repair context, which has to be reset between them. The
 * worker case swaps clock, status and repair for functions of a bench, so a window of a minute
 * passes without waiting.
 */
#include "hub/tun_repair.hpp"

#include <gtest/gtest.h>

#include "hub/reload_guard.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_tun.hpp"
#include "support/test_runtime.hpp"
#include "tun/services.hpp"

namespace vexa::hub {
namespace {

using Kind = TunRepairError::Kind;

class TunRepair : public ::testing::Test {
 public:
  void SetUp() override { reset_state(); }
  // Runs after a failed ASSERT too, so a repairing or shutting_down flag does not leak into the
  // next test.
  void TearDown() override { reset_state(); }
  static void reset_state() {
    tun_repair_context().with([](TunRepairState& s) { s = TunRepairState{}; });
  }
  // Each call builds a new value around the same starter, so its start count takes in both the
  // first start and the replacement.
  RememberedTun remembered() {
    RememberedTun r;
    r.settings.start.stack = config::TunStack::System;
    r.settings.enable = true;
    r.start = tun::TunStartContext{starter, nullptr, rt.runtime_ptr(), nullptr};
    return r;
  }
  // Installs the context only; no generation runs until a test calls owner.start itself.
  void remember() {
    tun_repair_context().with([&](TunRepairState& s) { s.context = remembered(); });
  }

  // Must stay declared before starter, whose initialiser takes the runtime from it. Members are
  // destroyed in reverse order, so the owner in tun goes before both.
  testing::TestRuntime rt;
  std::shared_ptr<testing::ScriptedStarter> starter = std::make_shared<testing::ScriptedStarter>(rt.runtime_ptr());
  // Bounds wide enough for an emulated run; no case here waits them out.
  tun::TunServices tun{tun::TunOwnerTimings{std::chrono::seconds(2), std::chrono::milliseconds(100)}};
};

TEST_F(TunRepair, ReplacesTheGenerationFromTheRememberedContext) {
  remember();
  auto r = remembered();
  ASSERT_TRUE(tun.owner.start(r.settings, r.start, false));
  auto repaired = tun_in_process_repair(tun);
  ASSERT_TRUE(repaired) << repaired.error().message();
  // The pair is the old generation and the new one: the start by hand made 1, the repair made 2.
  EXPECT_EQ(*repaired, (RepairedGenerations{1, 2}));
  EXPECT_EQ(starter->starts(), 2);
  // A flag left set would make the next repair fail as AlreadyRepairing.
  EXPECT_FALSE(tun_repair_context().with([](const TunRepairState& s) { return s.repairing; }));
}

TEST_F(TunRepair, RefusalsKeepTheirKind) {
  const struct {
    const char* name;
    std::function<void(TunRepair&)> setup;
    Kind kind;
    const char* text;
  } cases[] = {
      {"no context", [](TunRepair&) {}, Kind::ContextUnavailable, "TUN repair context is not installed"},
      {"shutting down",
       [](TunRepair& t) {
         // With the context in place, the flag set next is the only reason left for the refusal.
         t.remember();
         tun_repair_context().with([](TunRepairState& s) { s.shutting_down = true; });
       },
       Kind::ShuttingDown, "TUN repair rejected during shutdown"},
      {"already repairing",
       [](TunRepair& t) {
         t.remember();
         tun_repair_context().with([](TunRepairState& s) { s.repairing = true; });
       },
       Kind::AlreadyRepairing, "TUN repair already in progress"},
      {"start refused",
       [](TunRepair& t) {
         t.remember();
         t.starter->refuse_next = true;
       },
       Kind::ReplacementFailed, "TUN repair replacement failed"},
  };
  for (const auto& c : cases) {
    // Without this, the flag set by one row would still be there in the next and could decide its
    // error kind.
    reset_state();
    c.setup(*this);
    auto repaired = tun_in_process_repair(tun);
    ASSERT_FALSE(repaired) << c.name;
    EXPECT_EQ(repaired.error().kind(), c.kind) << c.name;
    EXPECT_EQ(repaired.error().message(), c.text) << c.name;
    // Only the two kinds that depend on the moment of the call, shutdown and a repair under way,
    // count as conflicts.
    EXPECT_EQ(repaired.error().is_conflict(), c.kind == Kind::ShuttingDown || c.kind == Kind::AlreadyRepairing);
  }
}

TEST_F(TunRepair, ATeardownThatDidNotConvergeIsBlocked) {
  remember();
  auto r = remembered();
  ASSERT_TRUE(tun.owner.start(r.settings, r.start, false));
  // One listener still counted in the closer's answer is enough for the repair to come back as
  // Blocked.
  tun::TunOwnerSnapshot left;
  left.listeners = 1;
  starter->last().closer->answer = left;
  auto repaired = tun_in_process_repair(tun);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().kind(), Kind::Blocked);
  EXPECT_EQ(repaired.error().debug(), "Blocked");
}

// The worker on a clock the test moves: a failure 30 s after a repair ends
// it, one 61 s after is repaired again.
struct WorkerBench {
  // The functions capture this, and copies of deps carry the same pointer, so the bench must
  // neither move nor be destroyed while a worker uses them.
  explicit WorkerBench(testing::TestRuntime& rt) {
    deps.runtime = rt.runtime_ptr();
    deps.now = [this] { return std::chrono::nanoseconds(now_ns.load()); };
    deps.stop_requested = [this] { return stop.load(); };
    // Takes the lock so that failure and generation belong to the same moment; a null failure
    // means healthy.
    deps.status = [this] {
      std::lock_guard lock(mutex);
      tun::TunOwnerStatus s;
      s.enabled = s.owner_present = true;
      s.failure = failure;
      s.healthy = !failure;
      s.generation = generation;
      return s;
    };
    // Clears the failure before returning, so the next status is healthy again. The first call
    // turns generation 1 into 2 and returns {1, 2}.
    deps.repair = [this]() -> std::expected<RepairedGenerations, base::ErrorPtr> {
      std::lock_guard lock(mutex);
      failure = nullptr;
      ++generation;
      ++repairs;
      return RepairedGenerations{generation - 1, generation};
    };
  }
  void fail(int errno_value) {
    std::lock_guard lock(mutex);
    failure = std::make_shared<const tun::TunRuntimeFailure>(
        tun::make_runtime_failure("tun-system-reader", base::IoError::from_errno(errno_value)));
  }
  int repair_count() {
    std::lock_guard lock(mutex);
    return repairs;
  }
  TunRepairWorkerDeps deps;
  std::atomic<std::int64_t> now_ns{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  tun::TunFailurePtr failure;
  std::uint64_t generation = 1;
  int repairs = 0;
};

TEST(TunRepairWorker, RepeatsInsideTheWindowEndTheWorker) {
  // The first repair happens at clock 0, so the second failure comes at 30 s or 61 s, one on each
  // side of the 60 s window.
  for (const int later_s : {30, 61}) {
    testing::TestRuntime rt;
    testing::LogCapture logs;
    WorkerBench bench(rt);
    auto result = std::make_shared<std::optional<std::expected<void, tun::TunRuntimeFailure>>>();
    // Set after the result is stored, so once it reads true the result may be read from the test
    // thread.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The lambda captures nothing and takes all it needs as parameters: the closure dies with this
    // statement, while parameters live in the coroutine's own frame.
    rt.runtime().spawn([](TunRepairWorkerDeps deps, auto result, auto done) -> io::Task<> {
      *result = co_await tun_repair_worker(std::move(deps), std::nullopt);
      *done = true;
    }(bench.deps, result, done));
    bench.fail(77);
    // The line comes once the worker has noted the time of the repair.
    std::vector<std::string> infos;
    ASSERT_TRUE(testing::eventually([&] {
      for (auto& line : logs.take(log::LogLevel::Info)) infos.push_back(line);
      return !infos.empty();
    }));
    EXPECT_EQ(infos, std::vector<std::string>{"[TUN] repaired failed generation 1 as 2"});
    bench.now_ns = std::chrono::nanoseconds(std::chrono::seconds(later_s)).count();
    bench.fail(77);
    if (later_s < 60) {
      ASSERT_TRUE(testing::eventually([&] { return done->load(); }));
      ASSERT_FALSE(**result);
      EXPECT_EQ((*result)->error().raw_os_error, 77);
      // The repeated failure ends the worker before any second repair, so the count stays at 1.
      EXPECT_EQ(bench.repair_count(), 1);
      const auto errors = logs.take(log::LogLevel::Error);
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back(), "[TUN] runtime failure repeated inside repair window: " + (*result)->error().text());
    } else {
      ASSERT_TRUE(testing::eventually([&] {
        for (auto& line : logs.take(log::LogLevel::Info)) infos.push_back(line);
        // infos still holds the line of the first repair, so the second one brings it to 2.
        return infos.size() == 2;
      }));
      EXPECT_EQ(infos.back(), "[TUN] repaired failed generation 2 as 3");
      // A requested stop ends the worker with a value, not an error, unlike the repeated failure
      // above.
      bench.stop = true;
      ASSERT_TRUE(testing::eventually([&] { return done->load(); }));
      EXPECT_TRUE(**result);
    }
  }
}

}  // namespace
}  // namespace vexa::hub
