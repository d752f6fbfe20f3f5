/*
 * Runs the system reader and writer as tasks between a scripted receiver and a capturing sender,
 * and checks how they wait, stop and report errors. Packets given to the receiver pass through the
 * reader into the context's write queue, which the writer drains into the sender. The two loops
 * share that queue, the stop signal and the failure slot. Tests set up the queue or the device
 * before they start a loop, then poll for the result, since the loops run on the runtime's
 * threads.
 */
#include <cerrno>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/test_runtime.hpp"
#include "support/tun_packets.hpp"
#include "tun_system/system_fixture.hpp"
#include "tun_system/writer.hpp"

namespace vexa::tun_system::reader_loop {

using namespace std::chrono_literals;
using testing::sock;
using testing::tun_flow_text;
using testing::tun_tcp;
using test::CapturingSender;
using test::ScriptedReceiver;
using test::SystemFixture;

// The bytes form no valid IP packet; the tests here depend only on how many fillers there are and
// how long they are.
base::PooledBuf filler(std::size_t len = 40) { return base::PooledBuf(base::Bytes(len, 0xee), {}); }

// Holds what both loops work on. A test starts only the loops it needs, so it can look at a queue
// that nobody drains yet.
struct LoopRig {
  testing::TestRuntime rt;
  SystemFixture fx;
  std::shared_ptr<ScriptedReceiver> receiver = std::make_shared<ScriptedReceiver>();
  std::shared_ptr<CapturingSender> sender = std::make_shared<CapturingSender>();
  StopSignalPtr stop = std::make_shared<StopSignal>();
  io::TaskHandle reader;
  io::TaskHandle writer;

  void start_reader() { reader = rt.runtime().spawn(discard(run_system_reader(receiver, fx.ctx, stop))); }
  void start_writer() { writer = rt.runtime().spawn(discard(run_system_writer(sender, fx.ctx, stop))); }
  // Drops the loop's result, since the tests read failures from the slot and the record. The task
  // is taken by value so that it lives in this coroutine's frame while it runs.
  static io::Task<void> discard(io::Task<base::Result<>> body) { (void)co_await std::move(body); }
  ~LoopRig() {
    // The loops use the members of this rig, so they are stopped and awaited before those are
    // destroyed. An empty handle is a loop that was not started and counts as finished.
    stop->raise();
    testing::eventually([&] { return (!reader || reader.finished()) && (!writer || writer.finished()); }, 10s);
  }
};

TEST(ReaderLoop, AFullTcpLaneHoldsTheReaderUntilTheWriterMakesRoom) {
  LoopRig rig;
  for (std::uint32_t i = 0; i < kLaneALimit; ++i)
    ASSERT_EQ(rig.fx.ctx->queue->push(WriteLane::A, false, filler()).status, PushStatus::Pushed);
  rig.receiver->push(tun_tcp(sock("10.0.0.2:40000"), sock("203.0.113.5:443"), 0x02));
  rig.receiver->push(tun_tcp(sock("10.0.0.2:40001"), sock("203.0.113.5:443"), 0x02));
  rig.start_reader();
  // The first SYN is read and waits for room; the second is not read yet.
  ASSERT_TRUE(testing::eventually([&] { return rig.fx.stats().tcp_packets.load() == 1; }));
  // Gives a reader that does not wait the time to take the second SYN, which would raise the
  // counter to 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.fx.stats().tcp_packets.load(), 1u);
  EXPECT_EQ(rig.fx.ctx->queue->stats().dropped_a, 0u);  // waiting is no drop

  // The writer drains the lane: both SYNs reach the device, in order.
  rig.start_writer();
  // The fillers take indexes 0 to kLaneALimit - 1, so the two SYNs follow at kLaneALimit and
  // kLaneALimit + 1.
  ASSERT_TRUE(testing::eventually([&] { return rig.sender->written().size() == kLaneALimit + 2; }));
  const auto written = rig.sender->written();
  // The 17 characters are the address, the port and the space after it, so a port with more digits
  // would not match. The ports also show the order: the SYN read first got 10000.
  EXPECT_EQ(tun_flow_text(written[kLaneALimit]).substr(0, 17), "198.18.0.2:10000 ");
  EXPECT_EQ(tun_flow_text(written[kLaneALimit + 1]).substr(0, 17), "198.18.0.2:10001 ");
}

TEST(ReaderLoop, AStopWhileWaitingForRoomEndsTheReaderQuietly) {
  LoopRig rig;
  for (std::uint32_t i = 0; i < kLaneALimit; ++i) rig.fx.ctx->queue->push(WriteLane::A, false, filler());
  rig.receiver->push(tun_tcp(sock("10.0.0.2:40000"), sock("203.0.113.5:443"), 0x02));
  rig.start_reader();
  ASSERT_TRUE(testing::eventually([&] { return rig.fx.stats().tcp_packets.load() == 1; }));
  rig.stop->raise();
  ASSERT_TRUE(testing::eventually([&] { return rig.reader.finished(); }));
  // The packet that was waiting for room is not forced into the full lane on the way out.
  EXPECT_EQ(rig.fx.ctx->queue->stats().len_a, kLaneALimit);
  EXPECT_FALSE(rig.fx.slot->failure());
  // The reader's end closes the channels its consumers wait on.
  EXPECT_TRUE(rig.fx.ctx->udp->closed());
  EXPECT_TRUE(rig.fx.ctx->icmp->closed());
}

TEST(ReaderLoop, ADeviceThatNeverRunsDryLeavesTheReadersThreadToOthersAndStops) {
  // One worker: the reader and the other task share its thread.
  testing::TestRuntime rt(1);
  SystemFixture fx;
  auto receiver = std::make_shared<ScriptedReceiver>();
  receiver->always_ready(base::Bytes(19, 0x45));  // too short: dropped and counted
  auto stop = std::make_shared<StopSignal>();
  // Spawned without a LoopRig, because the rig makes its own runtime and this test needs the one
  // with a single worker.
  io::TaskHandle reader = rt.runtime().spawn(LoopRig::discard(run_system_reader(receiver, fx.ctx, stop)));
  // More than 100 drops show that the reader is already in its endless run before the neighbour is
  // spawned.
  ASSERT_TRUE(testing::eventually([&] { return fx.stats().dropped.load() > 100; }));
  std::atomic<bool> ran{false};
  auto other = [](std::atomic<bool>& flag) -> io::Task<void> {
    flag = true;
    co_return;
  };
  // With a single thread this task can run only if the reader gives the thread up between packets,
  // although its receive is always ready.
  io::TaskHandle neighbour = rt.runtime().spawn(other(ran));
  EXPECT_TRUE(testing::eventually([&] { return ran.load(); }));
  stop->raise();
  EXPECT_TRUE(testing::eventually([&] { return reader.finished(); }));
  EXPECT_FALSE(fx.slot->failure());
}

TEST(ReaderLoop, ReceiveErrorsEndTheReaderWithAReportUnlessStopping) {
  struct Case {
    const char* name;
    ScriptedReceiver::Step step;
    bool stopping;
    const char* message;  // empty: nothing recorded
  };
  const Case cases[] = {
      {"end of file", base::Bytes{}, false, "[TUN-SYSTEM] reader EOF: tun reader EOF (device detached)"},
      {"device gone", std::unexpected(base::IoError::from_errno(EBADFD)), false, "[TUN-SYSTEM] reader error: "},
      {"end of file while stopping", base::Bytes{}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    // Closing begins before the reader starts, so the end of file is certain to be met in that
    // state and must count as expected.
    if (c.stopping) rig.fx.slot->begin_close();
    rig.receiver->push(c.step);
    rig.start_reader();
    ASSERT_TRUE(testing::eventually([&] { return rig.reader.finished(); }));
    const auto message = rig.fx.ctx->record->failure_message();
    if (std::string_view(c.message).empty()) {
      EXPECT_FALSE(message);
      EXPECT_FALSE(rig.fx.slot->failure());
      continue;
    }
    ASSERT_TRUE(message);
    // Only the beginning is compared, because the system's own error text may follow it.
    EXPECT_TRUE(message->starts_with(c.message)) << *message;
    ASSERT_TRUE(rig.fx.slot->failure());
    EXPECT_EQ(rig.fx.slot->failure()->component, "tun-system-reader");
  }
}

TEST(WriterLoop, APacketTheDeviceRefusesCostsOnlyItself) {
  LoopRig rig;
  rig.sender->refuse_len(41);
  // The refused length sits in the middle, so the writer has to carry on after the refusal and
  // keep the order of the others.
  for (std::size_t len : {40, 41, 42}) rig.fx.ctx->queue->push(WriteLane::A, true, filler(len));
  rig.start_writer();
  ASSERT_TRUE(testing::eventually([&] { return rig.sender->written().size() == 2; }));
  EXPECT_EQ(rig.sender->written()[0].size(), 40u);
  EXPECT_EQ(rig.sender->written()[1].size(), 42u);
  EXPECT_EQ(rig.fx.stats().device_refused.load(), 1u);
  EXPECT_FALSE(rig.fx.slot->failure());
}

TEST(WriterLoop, AFailingDeviceEndsTheWriterWithAReportAndBatchesHoldAtMost128) {
  LoopRig rig;
  for (std::uint32_t i = 0; i < kLaneALimit; ++i) rig.fx.ctx->queue->push(WriteLane::A, true, filler());
  for (std::uint32_t i = 0; i < kLaneBLimit; ++i) rig.fx.ctx->queue->push(WriteLane::B, true, filler());
  rig.start_writer();
  ASSERT_TRUE(testing::eventually([&] { return rig.sender->written().size() == kLaneALimit + kLaneBLimit; }));
  // Rounds the division up: 300 packets in batches of 128 would give (300 + 127) / 128 = 3 calls.
  // Both lanes are filled before the writer starts, so it does not meet a half-filled queue.
  EXPECT_EQ(rig.sender->calls(), (kLaneALimit + kLaneBLimit + kWriteBatch - 1) / kWriteBatch);

  rig.sender->fail_with(base::IoError::from_errno(EIO));
  // The error shows only when something is sent, and the queue is empty by now, so one more packet
  // is needed to bring it out.
  enqueue_reply(*rig.fx.ctx, filler());
  ASSERT_TRUE(testing::eventually([&] { return rig.writer.finished(); }));
  ASSERT_TRUE(rig.fx.slot->failure());
  EXPECT_EQ(rig.fx.slot->failure()->component, "tun-system-writer");
  EXPECT_EQ(rig.fx.slot->failure()->raw_os_error, EIO);
  EXPECT_TRUE(rig.fx.ctx->record->failure_message()->starts_with("[TUN-SYSTEM] writer error: "));
}

}  // namespace vexa::tun_system::reader_loop
