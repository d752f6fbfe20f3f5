// The UDP-over-TCP packet connection over an in-memory stream: the bytes
// each version puts on the stream, packets read back with their source,
// and what a read meets (a short buffer, an unknown address type, a cut).
// Writes that overlap while the stream is full still go out whole, in
// order, the request first; they queue only up to the bound, each ends once
// its packet is on the stream, and a failed write fails every packet queued
// behind it.
#include "stream/uot_packet_conn.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "io/duplex_conn.hpp"
#include "stream/stream_io.hpp"
#include "support/eventually.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::stream {
namespace {

using base::Bytes;
using vexa::testing::hex;
using vexa::testing::TestRuntime;

io::Buffer uot_buffer(const Bytes& bytes) {
  auto buf = io::Buffer::with_size(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf.free_bytes().begin());
  buf.extend(bytes.size());
  return buf;
}

base::SocksAddr dns_at_10_0_0_1() { return base::SocksAddr::from_ip(base::IpAddr::v4(10, 0, 0, 1), 53); }

struct UotPair {
  std::shared_ptr<UotPacketConn> conn;
  std::unique_ptr<io::DuplexConn> peer;
};

UotPair uot_pair(std::uint8_t version) {
  auto [near, far] = io::DuplexConn::pair();
  return {std::make_shared<UotPacketConn>(io::SharedStreamConn(std::move(near)), hex("01 0a000001 0035"), version),
          std::move(far)};
}

Bytes read_exactly(TestRuntime& t, io::StreamConn& from, std::size_t n) {
  Bytes out(n);
  auto got = t.run(read_full(from, out));
  EXPECT_TRUE(got.has_value());
  return out;
}

TEST(UotPacketConn, VersionTwoSendsTheRequestOnceVersionOneNever) {
  struct Row {
    std::uint8_t version;
    const char* wire;
  };
  for (const Row& row : {
           Row{2, "00 01 0a000001 0035  00 0a000001 0035 0002 aabb  00 0a000001 0035 0000"},
           Row{0, "00 01 0a000001 0035  00 0a000001 0035 0002 aabb  00 0a000001 0035 0000"},
           Row{1, "00 0a000001 0035 0002 aabb  00 0a000001 0035 0000"},
       }) {
    SCOPED_TRACE(int{row.version});
    TestRuntime t(1);
    auto [conn, peer] = uot_pair(row.version);
    ASSERT_TRUE(t.run(conn->write_packet(uot_buffer(hex("aabb")), dns_at_10_0_0_1())).has_value());
    ASSERT_TRUE(t.run(conn->write_packet(uot_buffer({}), dns_at_10_0_0_1())).has_value());
    EXPECT_EQ(read_exactly(t, *peer, hex(row.wire).size()), hex(row.wire));
  }
  TestRuntime t(1);
  auto [conn, peer] = uot_pair(2);
  EXPECT_EQ(t.run(conn->write_packet(uot_buffer(Bytes(65536)), dns_at_10_0_0_1())).error().message(),
            "uot write: payload too large");
}

TEST(UotPacketConn, ReadsPacketsWithTheirSource) {
  TestRuntime t(1);
  auto [conn, peer] = uot_pair(2);
  const Bytes wire =
      hex("00 7f000001 1f90 0003 616263"                      // 127.0.0.1:8080 "abc"
          "01 00000000000000000000000000000001 0035 0001 7a"  // [::1]:53 "z"
          "02 07 6578616d706c65 0050 0004 77787978"           // example:80, too long for a 2-byte buffer
          "00 7f000001 0007 0000"                             // empty payload
          "03 00");
  ASSERT_TRUE(t.run(write_all(*peer, wire)).has_value());
  auto first = t.run(conn->wait_read_packet());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->second.to_string(), "127.0.0.1:8080");
  EXPECT_EQ(Bytes(first->first.data().begin(), first->first.data().end()), hex("616263"));

  auto buf = io::Buffer::with_size(2);
  auto second = t.run(conn->read_packet(buf));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->to_string(), "[::1]:53");
  EXPECT_EQ(Bytes(buf.data().begin(), buf.data().end()), hex("7a"));

  auto small = io::Buffer::with_size(2);
  EXPECT_EQ(t.run(conn->read_packet(small)).error().message(), "uot read: short buffer");
  // The stream stays on the packets' bounds.
  auto empty = t.run(conn->wait_read_packet());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->second.to_string(), "127.0.0.1:7");
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(t.run(conn->wait_read_packet()).error().message(), "uot: unknown compact atyp");
}

TEST(UotPacketConn, AStreamCutInsideAPacketIsEof) {
  const Bytes whole = hex("00 7f000001 1f90 0003 616263");
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    TestRuntime t(1);
    auto [conn, peer] = uot_pair(1);
    ASSERT_TRUE(t.run(write_all(*peer, base::ConstByteSpan(whole).first(cut))).has_value());
    peer.reset();
    EXPECT_EQ(t.run(conn->wait_read_packet()).error().message(), base::BaseError::eof().message());
  }
}

TEST(UotPacketConn, OverlappingWritesGoOutWholeAndInOrder) {
  TestRuntime t(1);
  auto [conn, peer] = uot_pair(2);
  // Enough to fill the in-memory stream, so that the later writes overlap.
  constexpr std::size_t kPackets = 24;
  constexpr std::size_t kLen = 60000;
  t.run([&]() -> io::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<base::Result<>>> pending;
    for (std::size_t i = 0; i < kPackets; ++i) {
      pending.push_back(boost::asio::co_spawn(
          ex, conn->write_packet(uot_buffer(Bytes(kLen, static_cast<std::uint8_t>(i))), dns_at_10_0_0_1()),
          boost::asio::use_future));
    }
    co_return;
  }());
  const Bytes head = read_exactly(t, *peer, 8);
  EXPECT_EQ(head, hex("00 01 0a000001 0035"));
  for (std::size_t i = 0; i < kPackets; ++i) {
    SCOPED_TRACE(i);
    const Bytes frame = read_exactly(t, *peer, 7 + 2 + kLen);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 9), hex("00 0a000001 0035 ea60"));
    EXPECT_TRUE(std::all_of(frame.begin() + 9, frame.end(), [&](std::uint8_t b) { return b == i; }));
  }
}

// A stream whose reader has stopped: full, so that the next write on it waits.
struct StalledUot {
  std::shared_ptr<UotPacketConn> conn;
  std::unique_ptr<io::DuplexConn> peer;
};

StalledUot stalled_uot(TestRuntime& t) {
  auto [near, far] = io::DuplexConn::pair();
  io::SharedStreamConn stream(std::move(near));
  EXPECT_TRUE(t.run(write_all(*stream, Bytes(io::kDuplexHighWaterMark))).has_value());
  return {std::make_shared<UotPacketConn>(stream, hex("01 0a000001 0035"), 1), std::move(far)};
}

std::vector<std::future<base::Result<>>> spawn_writes(TestRuntime& t, UotPacketConn& conn, std::size_t count,
                                                      std::size_t len) {
  return t.run([&]() -> io::Task<std::vector<std::future<base::Result<>>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<base::Result<>>> pending;
    for (std::size_t i = 0; i < count; ++i) {
      pending.push_back(boost::asio::co_spawn(
          ex, conn.write_packet(uot_buffer(Bytes(len, static_cast<std::uint8_t>(i))), dns_at_10_0_0_1()),
          boost::asio::use_future));
    }
    co_return pending;
  }());
}

bool finished(std::future<base::Result<>>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(UotPacketConn, QueuedWritesWaitForRoomAndForTheirPacketToGoOut) {
  TestRuntime t(1);
  auto [conn, peer] = stalled_uot(t);
  constexpr std::size_t kPackets = 12;
  constexpr std::size_t kLen = 20000;
  auto pending = spawn_writes(t, *conn, kPackets, kLen);
  t.run(vexa::testing::pause(std::chrono::milliseconds(100)));
  EXPECT_GT(conn->queued_bytes(), 0u);
  EXPECT_LE(conn->queued_bytes(), UotPacketConn::kQueueLimit);
  for (auto& f : pending) EXPECT_FALSE(finished(f)) << "ended before its packet went out";

  read_exactly(t, *peer, io::kDuplexHighWaterMark);
  for (std::size_t i = 0; i < kPackets; ++i) {
    SCOPED_TRACE(i);
    const Bytes frame = read_exactly(t, *peer, 7 + 2 + kLen);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 9), hex("00 0a000001 0035 4e20"));
    EXPECT_TRUE(std::all_of(frame.begin() + 9, frame.end(), [&](std::uint8_t b) { return b == i; }));
  }
  for (auto& f : pending) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(conn->queued_bytes(), 0u);
}

TEST(UotPacketConn, AFailedWriteFailsThePacketsQueuedBehindItAndLaterWrites) {
  TestRuntime t(1);
  auto [conn, peer] = stalled_uot(t);
  auto pending = spawn_writes(t, *conn, 8, 20000);  // on the stream, queued, waiting for room
  t.run(vexa::testing::pause(std::chrono::milliseconds(100)));
  peer.reset();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(pending[i].get().has_value());
  }
  EXPECT_FALSE(t.run(conn->write_packet(uot_buffer(hex("aa")), dns_at_10_0_0_1())).has_value());
  EXPECT_EQ(conn->queued_bytes(), 0u);
}

// A write whose task is dropped leaves none of the others waiting for it:
// dropped while it waits for room, the writes behind it move up and go
// out; dropped while it is on the stream, the writes queued or waiting
// behind it fail.
TEST(UotPacketConn, ADroppedWriteLeavesNoneWaitingForIt) {
  constexpr std::size_t kLen = 40000;  // the queue holds one of them
  for (const bool drop_the_writer_on_the_stream : {false, true}) {
    SCOPED_TRACE(drop_the_writer_on_the_stream ? "on the stream" : "waiting for room");
    TestRuntime t(1);
    auto [conn, peer] = stalled_uot(t);
    std::vector<io::TaskHandle> writes;
    std::vector<std::shared_ptr<std::atomic<int>>> outcomes;  // -1 running, 0 failed, 1 sent
    for (std::size_t i = 0; i < 4; ++i) {
      auto outcome = std::make_shared<std::atomic<int>>(-1);
      outcomes.push_back(outcome);
      writes.push_back(t.runtime().spawn([](std::shared_ptr<UotPacketConn> conn,
                                            std::shared_ptr<std::atomic<int>> outcome, std::size_t i) -> io::Task<> {
        auto r = co_await conn->write_packet(uot_buffer(Bytes(kLen, static_cast<std::uint8_t>(i))), dns_at_10_0_0_1());
        *outcome = r ? 1 : 0;
      }(conn, outcome, i)));
      t.run(vexa::testing::pause(std::chrono::milliseconds(20)));
    }
    // Write 0 is on the stream, 1 queued, 2 and 3 wait for room.
    const std::size_t dropped = drop_the_writer_on_the_stream ? 0 : 2;
    writes[dropped].abort();
    if (drop_the_writer_on_the_stream) {
      for (std::size_t i = 1; i < 4; ++i)
        EXPECT_TRUE(vexa::testing::eventually([&] { return *outcomes[i] == 0; })) << i;
      continue;
    }
    read_exactly(t, *peer, io::kDuplexHighWaterMark);
    for (const std::size_t i : {0, 1, 3}) {
      SCOPED_TRACE(i);
      const Bytes frame = read_exactly(t, *peer, 7 + 2 + kLen);
      EXPECT_TRUE(std::all_of(frame.begin() + 9, frame.end(), [&](std::uint8_t b) { return b == i; }));
      EXPECT_TRUE(vexa::testing::eventually([&] { return *outcomes[i] == 1; }));
    }
  }
}

// A router holds thousands of idle UDP sessions: a connection that has
// carried a datagram each way holds little heap beside its stream (no
// queue blocks for writers that never had to wait).
TEST(UotPacketConn, AnIdleOneHoldsLittleHeapBesideItsStream) {
  TestRuntime t(1);
  const auto heap = [] { return static_cast<long>(::mallinfo2().uordblks); };
  const Bytes reply = hex("00 0a000001 0035 0002 6869");
  // `count` connections past one exchange, kept while the heap is read;
  // the bytes each added beside its stream.
  const auto idle = [&](int count) {
    std::vector<std::unique_ptr<io::DuplexConn>> nears;
    std::vector<UotPair> pairs;
    for (int i = 0; i < count; ++i) {
      auto [near, far] = io::DuplexConn::pair();
      nears.push_back(std::move(near));
      pairs.push_back({nullptr, std::move(far)});
    }
    const long before = heap();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto& [conn, peer] = pairs[i];
      conn = std::make_shared<UotPacketConn>(io::SharedStreamConn(std::move(nears[i])), hex("01 0a000001 0035"), 2);
      EXPECT_TRUE(t.run(conn->write_packet(uot_buffer(hex("6869")), dns_at_10_0_0_1())).has_value());
      (void)read_exactly(t, *peer, 8 + 9);
      EXPECT_TRUE(t.run(write_all(*peer, reply)).has_value());
      EXPECT_TRUE(t.run(conn->wait_read_packet()).has_value());
    }
    return (heap() - before) / count;
  };
  (void)idle(20);  // what the first connections set up for all
  EXPECT_LT(idle(200), 768) << "heap bytes per idle packet connection";
}

}  // namespace
}  // namespace vexa::stream
