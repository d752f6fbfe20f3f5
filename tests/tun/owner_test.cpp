/*
 * Drives the slot that owns the running TUN through start, restart, failure, disabling and close,
 * with a scripted starter in place of a device. Tests reach the parts of the newest start through
 * the starter, break them or read them, and compare the slot's status. The generation grows with
 * successful starts only. A teardown counts as done only if nothing is left behind; otherwise
 * later starts are blocked.
 */
#include "tun/owner.hpp"

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_tun.hpp"
#include "support/test_runtime.hpp"

namespace vexa::tun {
namespace {

using testing::ScriptedStarter;

class TunOwner : public ::testing::Test {
 protected:
  // Gives equal values on each call, so a second start sees unchanged settings unless the test
  // alters a field.
  TunInboundSettings settings(bool enable = true) {
    TunInboundSettings s;
    s.start.stack = config::TunStack::System;
    s.dns_hijack = {*base::SocketAddr::parse("0.0.0.0:53")};
    s.modifiers = inbound::listener_modifiers("DEFAULT-TUN", "", "");
    s.enable = enable;
    return s;
  }
  TunStartContext context() { return TunStartContext{starter, nullptr, rt.runtime_ptr(), nullptr}; }

  // The order of these members matters: the starter is built from the runtime, and the owner,
  // declared last, is destroyed first, while both still exist.
  testing::TestRuntime rt;
  std::shared_ptr<ScriptedStarter> starter = std::make_shared<ScriptedStarter>(rt.runtime_ptr());
  // Bounds wide enough for an emulated run; the cases that wait one out
  // make an owner of their own.
  TunOwnerSlot owner{TunOwnerTimings{std::chrono::seconds(2), std::chrono::milliseconds(100)}};
};

TEST_F(TunOwner, GenerationsCountSuccessfulStartsOnly) {
  testing::LogCapture logs;
  ASSERT_TRUE(owner.start(settings(), context(), false));
  auto s = owner.status();
  EXPECT_EQ(s.generation, 1u);
  EXPECT_TRUE(s.healthy && s.owner_present && s.enabled);
  EXPECT_FALSE(s.stopped);
  EXPECT_EQ(logs.take(log::LogLevel::Info), std::vector<std::string>{"[TUN] Tun adapter listening"});

  // Same settings, a different inbound name: the healthy TUN stays.
  auto renamed = settings();
  renamed.modifiers = inbound::listener_modifiers("OTHER", "", "");
  ASSERT_TRUE(owner.start(renamed, context(), false));
  EXPECT_EQ(owner.status().generation, 1u);
  // The starter was not called again, so the new name alone replaced nothing.
  EXPECT_EQ(starter->starts(), 1);
  EXPECT_TRUE(logs.take_all().empty());

  // Forced: a new generation, the old one closed.
  auto first = starter->last();
  ASSERT_TRUE(owner.start(settings(), context(), true));
  EXPECT_EQ(owner.status().generation, 2u);
  EXPECT_EQ(first.closer->closes, 1);
  EXPECT_TRUE(first.tcp->queue.closed() && first.udp->queue.closed());

  // A refused start tears the old generation down and does not count.
  starter->refuse_next = true;
  auto refused = owner.start(settings(), context(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->message(), "scripted start refused");
  s = owner.status();
  EXPECT_EQ(s.generation, 2u);
  // Nothing runs, yet stopped stays false: a start was refused, whereas close or disabling sets
  // it.
  EXPECT_FALSE(s.owner_present || s.stopped || s.healthy);
  // No force is needed, as there is no healthy owner to keep. The refused start left the count at
  // 2, so this one makes 3.
  ASSERT_TRUE(owner.start(settings(), context(), false));
  EXPECT_EQ(owner.status().generation, 3u);
}

TEST_F(TunOwner, AFailureRestartsEvenUnchangedSettings) {
  ASSERT_TRUE(owner.start(settings(), context(), false));
  // Records straight into the running generation's slot, the one status() reports from.
  starter->last().closer->slot->record("tun-system-reader", base::IoError::from_errno(77));
  auto s = owner.status();
  EXPECT_FALSE(s.healthy);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->raw_os_error, 77);
  // Unforced and unchanged, but the recorded failure makes the owner unhealthy, so it is replaced
  // and the new generation starts without a failure.
  ASSERT_TRUE(owner.start(settings(), context(), false));
  s = owner.status();
  EXPECT_EQ(s.generation, 2u);
  EXPECT_TRUE(s.healthy);
  EXPECT_FALSE(s.failure);
}

TEST_F(TunOwner, DisablingStopsAndCloseWithNothingRunning) {
  auto closed = owner.close();
  ASSERT_TRUE(closed);
  // Closing with no owner succeeds with an empty snapshot and still marks the slot as stopped.
  EXPECT_TRUE(closed->empty());
  EXPECT_TRUE(owner.status().stopped);

  ASSERT_TRUE(owner.start(settings(), context(), false));
  // A start with enable off succeeds by tearing down the running TUN. The starter is not called,
  // so the generation stays at 1.
  ASSERT_TRUE(owner.start(settings(false), context(), false));
  auto s = owner.status();
  EXPECT_FALSE(s.owner_present || s.enabled || s.healthy);
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(starter->starts(), 1);
}

TEST_F(TunOwner, ALiveListenerAfterCloseBlocksForGood) {
  ASSERT_TRUE(owner.start(settings(), context(), false));
  TunOwnerSnapshot left;
  left.listeners = 1;
  // Makes the closer report one listener still alive after its close.
  starter->last().closer->answer = left;
  auto closed = owner.close();
  // The close returned in time, but a snapshot that is not empty still makes it a failure.
  ASSERT_FALSE(closed);
  auto* failed = dynamic_cast<const TunCloseFailed*>(closed.error().get());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error().message, "close returned before owner convergence");
  EXPECT_EQ(failed->error().snapshot, left);
  EXPECT_EQ(closed.error()->message(),
            "tun close failed: close returned before owner convergence (unowned: tasks=0 device_handles=0 "
            "listeners=1 nat_sessions=0 icmp_sessions=0 writer_queued=0)");
  auto s = owner.status();
  // The owner is kept, though unhealthy, because its teardown did not finish.
  EXPECT_TRUE(s.owner_present);
  EXPECT_FALSE(s.healthy);

  // Force overrides the check for unchanged settings, but not this block.
  for (bool force : {false, true}) {
    auto again = owner.start(settings(), context(), force);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error()->message(), "TUN repair blocked: previous owner teardown did not converge");
  }
  // Closing again does not lift the block either, and the starter is never called a second time.
  ASSERT_FALSE(owner.close());
  EXPECT_EQ(starter->starts(), 1);
}

TEST_F(TunOwner, AHandOffTaskThatOutlivesTheBoundIsCounted) {
  // Bounds long enough that a status read which waited for the teardown
  // would show.
  TunOwnerSlot slow{TunOwnerTimings{std::chrono::seconds(1), std::chrono::milliseconds(200)}};
  // Holds the UDP side for 3 s, well past the 1 s and 200 ms bounds, so its task is still alive
  // when the owner counts what is left.
  starter->udp_stuck = std::chrono::milliseconds(3000);
  ASSERT_TRUE(slow.start(settings(), context(), false));
  ASSERT_TRUE(testing::eventually([&] { return starter->last().udp->queue.entered.load(); }));
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> closing{true};
  std::thread reader([&] {
    while (closing) {
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_TRUE(slow.status().owner_present);
      // A status call that waited for the teardown would take about a second; 500 ms leaves room
      // for a slow machine and still catches that.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto closed = slow.close();
  const auto took = std::chrono::steady_clock::now() - began;
  // The reader is stopped and joined before the first ASSERT after the close: a failed ASSERT
  // returns at once, and destroying a joinable std::thread ends the program.
  closing = false;
  reader.join();
  ASSERT_FALSE(closed);
  auto* failed = dynamic_cast<const TunCloseFailed*>(closed.error().get());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error().message, "close wait timeout after 1s");
  EXPECT_EQ(failed->error().snapshot.tasks, 1u);
  // Both bounds must run out in turn: 1 s for the close, then 200 ms more, 1.2 s in all.
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_EQ(slow.start(settings(), context(), true).error()->message(),
            "TUN repair blocked: previous owner teardown did not converge");
}

// Whole seconds print as s and part of a second as ms, while 1500 ms becomes 1.5s. The close
// timeout message shows its bound in the same form.
TEST(TunOwnerTexts, ShortDurations) {
  EXPECT_EQ(short_duration_text(std::chrono::seconds(5)), "5s");
  EXPECT_EQ(short_duration_text(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(short_duration_text(std::chrono::milliseconds(1500)), "1.5s");
  // The snapshot is filled by position, tasks first, so the 1 must appear under tasks.
  TunCloseFailed e(TunCloseError{"x", TunOwnerSnapshot{1, 0, 0, 0, 0, 0}});
  EXPECT_EQ(e.debug(),
            "TunCloseError { snapshot: TunOwnerSnapshot { tasks: 1, device_handles: 0, listeners: 0, nat_sessions: 0, "
            "icmp_sessions: 0, writer_queued: 0 }, message: \"x\" }");
}

}  // namespace
}  // namespace vexa::tun
