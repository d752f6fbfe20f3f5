// Mux.Cool server sessions against a scripted client: sub-connections
// opened, fed, answered and ended, the frames that go back, and the bounds
// on what a client can make the server hold.
#include "mux/muxcool/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "mux_test_util.hpp"
#include "proto/muxcool/frame.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::mux::muxcool {
namespace {

namespace asio = boost::asio;
using vexa::testing::hex;

struct Ends {
  std::shared_ptr<MuxCoolSessionHandle> session;
  mux::testing::RawPeer peer;
};

io::Task<Ends> start() {
  auto [ours, theirs] = io::DuplexConn::pair();
  auto ex = co_await asio::this_coro::executor;
  auto session = MuxCoolServerFactory().start_session(std::move(ours), ex);
  co_return Ends{std::move(session), {std::move(theirs)}};
}

// New for TCP to "abc":443 on id 5, then Keep with ABC.
constexpr const char* kNewTcp5 = "000c 0005 01 00 01 01bb 02 03 616263";
constexpr const char* kKeepAbc5 = "0004 0005 02 01 0003 414243";

struct Two {
  MuxCoolAccepted five, six;
};

// Sub-connections 5 and 6, opened by the client and accepted.
io::Task<std::optional<Two>> open_two(Ends& e) {
  const bool put =
      co_await e.peer.put(hex(kNewTcp5)) && co_await e.peer.put(hex("000c 0006 01 00 01 01bb 02 03 616263"));
  auto five = co_await e.session->accept();
  auto six = co_await e.session->accept();
  EXPECT_TRUE(put && five && six);
  if (!put || !five || !six) co_return std::nullopt;
  co_return Two{std::move(*five), std::move(*six)};
}

TEST(MuxCoolSession, StreamSubConnectionBothWays) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start();
    EXPECT_TRUE(co_await e.peer.put(hex(kNewTcp5)));
    EXPECT_TRUE(co_await e.peer.put(hex(kKeepAbc5)));
    auto a = co_await e.session->accept();
    EXPECT_TRUE(a);
    if (!a) co_return;
    EXPECT_EQ(a->kind, MuxCoolAccepted::Kind::Stream);
    EXPECT_EQ(a->dest, hex("03 03 616263 01bb"));
    EXPECT_EQ(a->network, 1);
    base::Bytes abc(3);
    EXPECT_TRUE(co_await stream::read_full(*a->stream, abc));
    EXPECT_EQ(abc, hex("414243"));

    // A Keep for an id nobody registered: End with the error bit, and the
    // session goes on.
    EXPECT_TRUE(co_await e.peer.put(hex("0004 0007 02 01 0002 aabb")));
    EXPECT_EQ(co_await e.peer.take(6), hex("0004 0007 03 02"));

    // 70,000 bytes back: Keep frames of 65,535 and 4,465.
    const base::Bytes big(70000, 0x42);
    EXPECT_EQ(co_await a->stream->write(big), 70000u);
    EXPECT_EQ(co_await e.peer.take(8), hex("0004 0005 02 01 ffff"));
    EXPECT_EQ(co_await e.peer.take(65535), base::Bytes(65535, 0x42));
    EXPECT_EQ(co_await e.peer.take(8), hex("0004 0005 02 01 1171"));
    EXPECT_EQ(co_await e.peer.take(4465), base::Bytes(4465, 0x42));

    EXPECT_TRUE(co_await e.peer.put(hex(kKeepAbc5)));
    EXPECT_TRUE(co_await stream::read_full(*a->stream, abc));
    // The client's End ends the reads; our close then sends nothing.
    EXPECT_TRUE(co_await e.peer.put(hex("0004 0005 03 00")));
    base::Bytes buf(4);
    EXPECT_EQ(co_await a->stream->read(buf), 0u);
    EXPECT_TRUE(a->stream->close());
    EXPECT_TRUE(co_await e.peer.quiet());
  }());
}

TEST(MuxCoolSession, ClosingOrReleasingASubConnectionSendsEnd) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start();
    auto two = co_await open_two(e);
    if (!two) co_return;
    EXPECT_TRUE(two->five.stream->close());
    EXPECT_EQ(co_await e.peer.take(6), hex("0004 0005 03 00"));
    two->six.stream.reset();
    EXPECT_EQ(co_await e.peer.take(6), hex("0004 0006 03 00"));
  }());
}

TEST(MuxCoolSession, PacketSubConnection) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start();
    // New for UDP to 1.2.3.4:53 on id 9, with a datagram; then a Keep
    // that names another address, then one without.
    EXPECT_TRUE(co_await e.peer.put(hex("000c 0009 01 01 02 0035 01 01020304 0001 11")));
    EXPECT_TRUE(co_await e.peer.put(hex("000c 0009 02 01 02 0050 01 05060708 0001 22")));
    EXPECT_TRUE(co_await e.peer.put(hex("0004 0009 02 01 0000")));  // empty: nothing delivered
    EXPECT_TRUE(co_await e.peer.put(hex("0004 0009 02 01 0001 33")));
    auto a = co_await e.session->accept();
    EXPECT_TRUE(a && a->packet);
    if (!a || !a->packet) co_return;
    EXPECT_EQ(a->network, 2);
    struct Want {
      const char* payload;
      const char* addr;
    };
    for (const Want& w :
         {Want{"11", "01 01020304 0035"}, Want{"22", "01 05060708 0050"}, Want{"33", "01 01020304 0035"}}) {
      auto d = co_await a->packet->recv();
      EXPECT_TRUE(d);
      if (!d) co_return;
      EXPECT_EQ(d->payload, hex(w.payload));
      EXPECT_EQ(d->addr, hex(w.addr));
    }
    EXPECT_EQ(a->packet->send(hex("aa"), hex("01 7f000001 0035")), 1u);
    EXPECT_EQ(co_await e.peer.take(17), hex("000c 0009 02 01 02 0035 01 7f000001 0001 aa"));
    a->packet->close();
    EXPECT_EQ(co_await e.peer.take(6), hex("0004 0009 03 00"));
    EXPECT_FALSE(a->packet->send(hex("aa"), hex("01 7f000001 0035")));
  }());
}

TEST(MuxCoolSession, RegistrationsAreBounded) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start();
    std::vector<MuxCoolAccepted> held;
    base::Bytes wire;
    for (std::size_t i = 0; i <= kMaxRegistrations; ++i) {
      auto f = hex("0008 0000 01 00 01 0050 ff");
      f[2] = static_cast<std::uint8_t>(i >> 8);
      f[3] = static_cast<std::uint8_t>(i);
      wire.insert(wire.end(), f.begin(), f.end());
    }
    // Taken as they come: the accept queue holds 256 at most.
    auto writing = co_await e.peer.put(wire);
    EXPECT_TRUE(writing);
    for (std::size_t i = 0; i < kMaxRegistrations; ++i) {
      auto a = co_await e.session->accept();
      EXPECT_TRUE(a);
      if (!a) co_return;
      EXPECT_TRUE(a->dest.empty());
      held.push_back(std::move(*a));
    }
    // The 1,025th is refused with the error bit.
    EXPECT_EQ(co_await e.peer.take(6), hex("0004 0400 03 02"));
    EXPECT_FALSE(e.session->is_closed());
  }());
}

TEST(MuxCoolSession, MalformedFramesEndTheSession) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    for (const char* bad :
         {"0004 0001 09 00", "0004 0001 01 00", "0006 0001 01 00 03 00", "0008 0001 01 00 01 0050 07", "0002 0001"}) {
      auto e = co_await start();
      EXPECT_TRUE(co_await e.peer.put(hex(kNewTcp5)));
      auto a = co_await e.session->accept();
      EXPECT_TRUE(a);
      if (!a) co_return;
      EXPECT_TRUE(co_await e.peer.put(hex(bad)));
      base::Bytes buf(4);
      EXPECT_EQ(co_await a->stream->read(buf), 0u);
      EXPECT_FALSE(co_await e.session->accept());
      EXPECT_FALSE(co_await a->stream->write(hex("01")));
    }
  }());
}

// Reads that wait before the data comes get it straight from the session's
// read-ahead: in order, whatever the buffer's size or the carrier's cuts.
TEST(MuxCoolSession, WaitingReadersGetTheirBytesInOrder) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto e = co_await start();
    auto two = co_await open_two(e);
    if (!two) co_return;
    auto& s5 = *two->five.stream;
    auto& s6 = *two->six.stream;

    // A payload larger than the waiting read's buffer: the read takes what
    // fits, the rest follows.
    base::Bytes big(100);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    base::Bytes frame = hex("0004 0005 02 01 0064");
    frame.insert(frame.end(), big.begin(), big.end());
    base::Bytes first(10);
    auto [n, put] = co_await (s5.read(first) && e.peer.put(frame));
    EXPECT_TRUE(put);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(first, base::Bytes(big.begin(), big.begin() + 10));
    base::Bytes rest(90);
    EXPECT_TRUE(co_await stream::read_full(s5, rest));
    EXPECT_EQ(rest, base::Bytes(big.begin() + 10, big.end()));

    // Two frames cut at every point across two carrier writes.
    const base::Bytes frames = hex("0004 0005 02 01 0004 31323334  0004 0005 02 01 0002 3536");
    for (std::size_t cut = 1; cut < frames.size(); ++cut) {
      base::Bytes got(6);
      auto halves = [&]() -> io::Task<bool> {
        const bool head = co_await e.peer.put(base::ConstByteSpan(frames).first(cut));
        if (!head) co_return false;
        co_return co_await e.peer.put(base::ConstByteSpan(frames).subspan(cut));
      };
      auto [read, wrote] = co_await (stream::read_full(s5, got) && halves());
      EXPECT_TRUE(read && wrote) << "cut " << cut;
      EXPECT_EQ(got, hex("313233343536")) << "cut " << cut;
    }

    // Two streams' frames interleaved, both readers waiting.
    base::Bytes got5(6), got6(6);
    auto [r5, r6, sent] = co_await (stream::read_full(s5, got5) && stream::read_full(s6, got6) &&
                                    e.peer.put(hex("0004 0005 02 01 0003 616161  0004 0006 02 01 0003 626262"
                                                   "0004 0005 02 01 0003 636363  0004 0006 02 01 0003 646464")));
    EXPECT_TRUE(r5 && r6 && sent);
    EXPECT_EQ(got5, hex("616161 636363"));
    EXPECT_EQ(got6, hex("626262 646464"));
  }());
}

// A waiting reader handed part of its buffer gets those bytes whatever the
// session reader goes on to wait for: the rest of a frame for an id nobody
// registered, room in a full accept backlog, room in the full queue of a
// stream nobody reads, or the rest of a payload longer than the buffer.
TEST(MuxCoolSession, AReaderHandedBytesIsWokenBeforeTheSessionWaits) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    std::string then;  // after a Keep with 414243 for the reader
    std::size_t want;  // of the reader's 8 bytes
  };
  const auto repeated = [](const char* frame, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += frame;
    return out;
  };
  std::string news;
  for (unsigned id = 100; id <= 100 + kAcceptBacklog; ++id) {
    char f[32];
    std::snprintf(f, sizeof f, "0008 %04x 01 00 01 0050 ff ", id);
    news += f;
  }
  const Case cases[] = {
      {"skipped data cut", "0004 0009 02 01 0010 aabb", 3},
      {"accept backlog full", news, 3},
      {"other stream's queue full", repeated("0004 0006 02 01 0001 01 ", kDataQueue + 1), 3},
      {"longer payload cut", "0004 0005 02 01 0008 4445464748", 8},
      {"payload cut with room left", "0004 0005 02 01 0008 4445", 5},
  };
  const base::Bytes kData = hex("4142434445464748");
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    for (const Case& c : cases) {
      auto e = co_await start();
      auto two = co_await open_two(e);
      if (!two) co_return;
      base::Bytes wire = hex("0004 0005 02 01 0003 414243");
      const base::Bytes then = hex(c.then);
      wire.insert(wire.end(), then.begin(), then.end());
      base::Bytes buf(8);
      auto [n, put] = co_await (io::with_timeout(two->five.stream->read(buf), std::chrono::seconds(10)) &&
                                e.peer.put(wire));
      EXPECT_TRUE(put) << c.name;
      EXPECT_TRUE(n && *n) << c.name;
      if (!n || !*n) continue;
      EXPECT_EQ(**n, c.want) << c.name;
      EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n)),
                base::Bytes(kData.begin(), kData.begin() + static_cast<std::ptrdiff_t>(c.want)))
          << c.name;
    }
  }());
}

// Over a kernel carrier payloads go straight into the waiting reader's
// buffer, several frames into one buffer and a frame across two: frames of
// every size, read through buffers of several sizes, arrive whole and in
// order, and a stream nobody reads meanwhile keeps its own.
TEST(MuxCoolSession, OverAKernelCarrierPayloadsArriveWholeAndInOrder) {
  using namespace boost::asio::experimental::awaitable_operators;
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    auto ends = co_await mux::testing::tcp_loopback();
    auto ex = co_await asio::this_coro::executor;
    auto session = MuxCoolServerFactory().start_session(std::move(ends.server), ex);
    EXPECT_TRUE(co_await stream::write_all(*ends.client, hex(std::string(kNewTcp5) + "000c 0006 01 00 01 01bb 02 03 616263")));
    auto five = co_await session->accept();
    auto six = co_await session->accept();
    EXPECT_TRUE(five && six);
    if (!five || !six) co_return;
    const std::vector<std::size_t> sizes = {65535, 65535, 1, 1023, 1024, 1025, 7, 40000, 65535, 2, 65535, 30000};
    base::Bytes wire, sent5, sent6;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        for (std::uint16_t id : {5, 6}) {
          // Stream 6 takes three frames: its queue holds four.
          if (id == 6 && (round > 0 || i % 4 != 0)) continue;
          const std::size_t n = id == 5 ? sizes[i] : sizes[sizes.size() - 1 - i];
          std::array<std::uint8_t, proto::muxcool::kKeepHeaderLen> head{};
          proto::muxcool::encode_keep_header(head, id, n);
          wire.insert(wire.end(), head.begin(), head.end());
          mux::testing::append_payload(wire, id == 5 ? sent5 : sent6, n, id);
        }
      }
    }
    // Reads until `want` bytes came, through buffers of these sizes in turn.
    auto take = [](io::StreamConn& s, std::size_t want) -> io::Task<base::Bytes> {
      const std::size_t buffers[] = {65536, 65535, 100000, 1000, 65536, 1};
      base::Bytes got;
      for (std::size_t turn = 0; got.size() < want; ++turn) {
        base::Bytes out(buffers[turn % std::size(buffers)]);
        auto n = co_await s.read(out);
        if (!n || *n == 0) break;
        got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return got;
    };
    auto [got5, wrote] = co_await (take(*five->stream, sent5.size()) && mux::testing::put_in_pieces(*ends.client, wire));
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got5.size(), sent5.size());
    EXPECT_TRUE(got5 == sent5);
    const base::Bytes got6 = co_await take(*six->stream, sent6.size());
    EXPECT_EQ(got6.size(), sent6.size());
    EXPECT_TRUE(got6 == sent6);
    session->close();
  }());
}

// Header blocks longer than a Keep's (a New naming a long domain) are read
// whole however the carrier cuts them, and a datagram Keep without an
// address then takes the one its New named.
TEST(MuxCoolSession, LongHeaderBlocksOverEveryCut) {
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    const std::string name(200, 'n');
    // id, status, option, network, port, type 02, length, name.
    const auto new_frame = [&](std::uint16_t id, std::uint8_t network) {
      base::Bytes block = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x01, network,
                           0x01, 0xbb, 0x02, static_cast<std::uint8_t>(name.size())};
      block.insert(block.end(), name.begin(), name.end());
      base::Bytes frame = {static_cast<std::uint8_t>(block.size() >> 8), static_cast<std::uint8_t>(block.size())};
      frame.insert(frame.end(), block.begin(), block.end());
      const base::Bytes data = hex("0002 6869");
      frame.insert(frame.end(), data.begin(), data.end());
      return frame;
    };
    base::Bytes dest = {0x03, static_cast<std::uint8_t>(name.size())};
    dest.insert(dest.end(), name.begin(), name.end());
    dest.insert(dest.end(), {0x01, 0xbb});
    for (const std::uint8_t network : {std::uint8_t{1}, std::uint8_t{2}}) {
      base::Bytes frames = new_frame(5, network);
      const base::Bytes keep = hex("0004 0005 02 01 0001 21");
      frames.insert(frames.end(), keep.begin(), keep.end());
      for (std::size_t cut = 1; cut < frames.size(); ++cut) {
        auto e = co_await start();
        const bool head = co_await e.peer.put(base::ConstByteSpan(frames).first(cut));
        const bool tail = co_await e.peer.put(base::ConstByteSpan(frames).subspan(cut));
        auto a = co_await e.session->accept();
        EXPECT_TRUE(head && tail && a) << "cut " << cut;
        if (!a) co_return;
        EXPECT_EQ(a->dest, dest) << "cut " << cut;
        if (network == 1) {
          base::Bytes got(3);
          EXPECT_TRUE(co_await stream::read_full(*a->stream, got));
          EXPECT_EQ(got, hex("686921")) << "cut " << cut;
          continue;
        }
        for (const char* payload : {"6869", "21"}) {
          auto d = co_await a->packet->recv();
          EXPECT_TRUE(d) << "cut " << cut;
          if (!d) co_return;
          EXPECT_EQ(d->payload, hex(payload)) << "cut " << cut;
          EXPECT_EQ(d->addr, dest) << "cut " << cut;
        }
      }
    }
  }());
}

// A waiting read learns of the end, after whatever came before it.
TEST(MuxCoolSession, EndReachesAWaitingReader) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    const char* before_end;  // data that arrives with the end, or none
    bool carrier_closes;     // else the client's End
  };
  vexa::testing::TestRuntime t;
  t.run([&]() -> io::Task<> {
    for (const Case& c : {Case{"End", "", false}, Case{"data, then End", "0004 0005 02 01 0002 7879", false},
                          Case{"carrier closed", "", true}}) {
      auto e = co_await start();
      EXPECT_TRUE(co_await e.peer.put(hex(kNewTcp5)));
      auto a = co_await e.session->accept();
      EXPECT_TRUE(a);
      if (!a) co_return;
      auto finish = [&]() -> io::Task<bool> {
        base::Bytes wire = hex(c.before_end);
        if (!c.carrier_closes) {
          const base::Bytes end = hex("0004 0005 03 00");
          wire.insert(wire.end(), end.begin(), end.end());
        }
        const bool put = co_await e.peer.put(wire);
        if (c.carrier_closes) (void)e.peer.conn->close();
        co_return put;
      };
      base::Bytes buf(16);
      auto [n, put] = co_await (a->stream->read(buf) && finish());
      EXPECT_TRUE(put) << c.name;
      const base::Bytes data = hex(c.before_end);
      if (!data.empty()) {
        EXPECT_EQ(n, 2u) << c.name;
        EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + 2), hex("7879")) << c.name;
        n = co_await a->stream->read(buf);
      }
      EXPECT_EQ(n, 0u) << c.name;
    }
  }());
}

}  // namespace
}  // namespace vexa::mux::muxcool
