// The control block on a clock the test turns: its tables (RTO, fragment
// limit, window answers, fast resend, dead link, recv in pieces) and whole
// transfers between two control blocks over a seeded link that drops,
// duplicates and reorders, or whose reader stops reading.
#include "proto/kcp/control.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>

namespace vexa::proto::kcp {
namespace {

using base::Bytes;

struct Captured {
  std::vector<Bytes> packets;
};

class CaptureSink : public OutputSink {
 public:
  explicit CaptureSink(Captured& to) : to_(to) {}
  void output(base::ConstByteSpan p) override { to_.packets.emplace_back(p.begin(), p.end()); }

 private:
  Captured& to_;
};

ControlConfig config(std::uint32_t mtu = 1400) {
  ControlConfig c;
  c.conv = 7;
  c.mtu = mtu;
  c.interval = 10;
  c.snd_wnd = 32;
  c.rcv_wnd = 32;
  return c;
}

SegmentHeader header_of(const Bytes& p) { return SegmentReader(p).next()->header; }

Bytes segment(std::uint8_t cmd, std::uint32_t sn, std::uint32_t una, std::uint32_t ts = 0, std::uint16_t wnd = 32,
              Bytes payload = {}, std::uint8_t frg = 0) {
  Bytes out;
  encode_segment({7, cmd, frg, wnd, ts, sn, una, 0}, payload, out);
  return out;
}

// Every segment sent, in order, whichever datagram carried it.
std::vector<SegmentHeader> headers(Captured& c) {
  std::vector<SegmentHeader> out;
  for (auto& p : c.packets) {
    SegmentReader reader(p);
    while (auto seg = reader.next()) out.push_back(seg->header);
  }
  c.packets.clear();
  return out;
}

TEST(KcpControl, FirstRttSampleSetsTheTimeout) {
  Captured out;
  Control k(config(), std::make_unique<CaptureSink>(out));
  const Bytes one(10, 1);
  ASSERT_TRUE(k.send(one));
  k.update(1000);
  k.update(1040);
  k.input(segment(kAck, 0, 1, 1000));
  EXPECT_EQ(k.srtt(), 40u);
  EXPECT_EQ(k.rttval(), 20u);
  EXPECT_EQ(k.rto(), 120u);
  EXPECT_EQ(k.send_buffer_size(), 0u);
}

TEST(KcpControl, FragmentLimitAndStreamMerging) {
  Captured out;
  Control k(config(), std::make_unique<CaptureSink>(out));
  const std::size_t mss = k.mss();
  EXPECT_EQ(mss, 1376u);
  EXPECT_EQ(k.send(Bytes(255 * mss + 1, 0)).error(), KcpError::InvalidData);
  EXPECT_EQ(error_text(KcpError::InvalidData), "invalid kcp data");
  EXPECT_EQ(k.send_queue_size(), 0u);
  EXPECT_EQ(k.send(Bytes(255 * mss, 0)).value(), 255 * mss);
  EXPECT_EQ(k.send_queue_size(), 255u);
  EXPECT_EQ(k.send({}).value(), 0u);

  Control s(config(), std::make_unique<CaptureSink>(out));
  s.send(Bytes(10, 1));
  s.send(Bytes(10, 2));
  EXPECT_EQ(s.send_queue_size(), 1u) << "two 10-byte writes share a segment";
  s.send(Bytes(mss - 20, 3));
  EXPECT_EQ(s.send_queue_size(), 2u) << "reaching mss starts a new one";
}

TEST(KcpControl, FirstFlushSendsOneSegmentWithoutNc) {
  Captured out;
  Control k(config(), std::make_unique<CaptureSink>(out));
  k.send(Bytes(5 * k.mss(), 0));
  k.update(0);
  auto hs = headers(out);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].frg, 4);
  EXPECT_EQ(k.cwnd(), 1u);
}

TEST(KcpControl, WindowProbeGetsOneAnswer) {
  Captured out;
  Control k(config(), std::make_unique<CaptureSink>(out));
  k.input(Bytes(23, 0));
  k.update(500);
  EXPECT_TRUE(out.packets.empty());
  k.input(segment(kWask, 0, 0));
  k.update(510);
  auto hs = headers(out);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].cmd, kWins);
  EXPECT_EQ(hs[0].sn, 0u);
  EXPECT_EQ(hs[0].ts, 510u);
  EXPECT_EQ(hs[0].wnd, 32);
  k.update(520);
  EXPECT_TRUE(out.packets.empty());
}

TEST(KcpControl, PushWindowDuplicatesAndForeignConversations) {
  Captured out;
  Control k(config(), std::make_unique<CaptureSink>(out));
  k.input(segment(kPush, 32, 0, 1, 32, Bytes{1}));  // rcv_nxt + rcv_wnd
  EXPECT_EQ(k.ack_count(), 0u);
  k.input(segment(kPush, 1, 0, 1, 32, Bytes{1}));
  k.input(segment(kPush, 1, 0, 1, 32, Bytes{1}));  // a copy of a held one: acknowledged again
  EXPECT_EQ(k.ack_count(), 2u);
  EXPECT_EQ(k.receive_buffer_size(), 1u);
  k.input(segment(kPush, 0, 0, 1, 32, Bytes{0}));  // completes: flushes at once
  auto hs = headers(out);
  ASSERT_EQ(hs.size(), 1u) << "the una of the last acknowledgement covers both copies of 1";
  EXPECT_EQ(hs[0].cmd, kAck);
  EXPECT_EQ(hs[0].sn, 0u);
  EXPECT_EQ(hs[0].una, 2u);
  EXPECT_EQ(hs[0].wnd, 30) << "two segments wait for recv";
  k.input(segment(kPush, 0, 0, 1, 32, Bytes{0}));  // already delivered: acknowledged, not stored
  hs = headers(out);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].sn, 0u);
  EXPECT_EQ(k.receive_queue_size(), 2u);

  // A PUSH then another conversation: stored, no flush follows.
  Bytes mixed = segment(kPush, 2, 0, 1, 32, Bytes{2});
  Bytes foreign;
  encode_segment({8, kPush, 0, 32, 1, 3, 0, 0}, Bytes{3}, foreign);
  mixed.insert(mixed.end(), foreign.begin(), foreign.end());
  k.input(mixed);
  EXPECT_TRUE(out.packets.empty());
  EXPECT_EQ(k.rcv_nxt(), 3u);
  EXPECT_EQ(k.ack_count(), 1u);
}

// ACK segments for `sns`, all with `una`, back to back in one datagram.
Bytes acks_for(std::vector<std::uint32_t> sns, std::uint32_t una) {
  Bytes out;
  for (auto sn : sns) {
    const Bytes one = segment(kAck, sn, una);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// The sns of the data segments sent since the last look.
std::vector<std::uint32_t> sent_sns(Captured& c) {
  std::vector<std::uint32_t> out;
  for (auto& h : headers(c))
    if (h.cmd == kPush) out.push_back(h.sn);
  return out;
}

// A control block with fast resend at 2 and no congestion window, `n` full
// segments sent at time 0 (seen and cleared).
Control sending(Captured& out, int n) {
  auto c = config();
  c.resend = 2;
  c.nc = true;
  Control k(c, std::make_unique<CaptureSink>(out));
  for (int i = 0; i < n; ++i) k.send(Bytes(k.mss(), 0));
  k.update(0);
  EXPECT_EQ(headers(out).size(), static_cast<std::size_t>(n));
  return k;
}

TEST(KcpControl, FastResendAfterLaterAcks) {
  Captured out;
  Control k = sending(out, 10);
  k.input(acks_for({7, 9}, 5));  // without releasing 5
  EXPECT_EQ(k.send_buffer_size(), 3u) << "una released 0..4, the ACKs 7 and 9";
  k.update(1);
  EXPECT_EQ(sent_sns(out), (std::vector<std::uint32_t>{5, 6})) << "fastack 2 below 7, 1 for 8";
  k.update(2);
  EXPECT_TRUE(out.packets.empty()) << "fastack back to 0";

  // 8 left before the resends: its acknowledgement (and a copy) says
  // nothing of them.
  k.input(acks_for({8, 8}, 5));
  k.update(3);
  EXPECT_TRUE(out.packets.empty());
  // What leaves after them does.
  k.send(Bytes(k.mss(), 0));
  k.send(Bytes(k.mss(), 0));
  k.update(4);
  EXPECT_EQ(headers(out).size(), 2u) << "10 and 11";
  k.input(acks_for({10, 11}, 5));
  k.update(5);
  EXPECT_EQ(sent_sns(out), (std::vector<std::uint32_t>{5, 6}));
}

// A datagram of acknowledgements does what they would do each in a
// datagram of its own: the same entries released, the same counts raised,
// whatever their order, copies or strays.
TEST(KcpControl, AcknowledgementsOfOneDatagramActAsEachAlone) {
  struct Round {
    std::vector<std::uint32_t> acked;
    std::uint32_t una;
  };
  struct Case {
    const char* name;
    std::vector<Round> rounds;
  } cases[] = {
      {"ascending above a gap", {{{2, 3, 4, 5}, 0}}},
      {"shuffled with copies", {{{9, 4, 4, 12, 6}, 2}}},
      {"below una and past snd_nxt", {{{1, 3, 19, 25}, 2}}},
      {"a resend counts only later segments", {{{5, 6, 7}, 0}, {{8, 9}, 0}, {{15, 11, 13}, 1}}},
      {"the whole window one by one", {{{19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0}}},
  };
  for (const auto& c : cases) {
    Captured together_out, apart_out;
    Control together = sending(together_out, 20);
    Control apart = sending(apart_out, 20);
    std::uint32_t now = 1;
    for (const auto& round : c.rounds) {
      together.input(acks_for(round.acked, round.una));
      for (auto sn : round.acked) apart.input(acks_for({sn}, round.una));
      EXPECT_EQ(together.send_buffer_size(), apart.send_buffer_size()) << c.name;
      together.update_without_timeouts(now);
      apart.update_without_timeouts(now);
      ++now;
      EXPECT_EQ(sent_sns(together_out), sent_sns(apart_out)) << c.name << " at " << now;
    }
    EXPECT_EQ(together.fast_resends(), apart.fast_resends()) << c.name;
  }
}

// A segment of another conversation ends the datagram: the
// acknowledgements before it stay done, its una releases nothing.
TEST(KcpControl, AcknowledgementsBeforeAForeignSegmentStayDone) {
  Captured out;
  Control k = sending(out, 10);
  Bytes datagram = acks_for({3, 5}, 2);
  Bytes foreign;
  encode_segment({8, kAck, 0, 32, 0, 7, 2, 0}, {}, foreign);
  const Bytes after = acks_for({7}, 2);
  datagram.insert(datagram.end(), foreign.begin(), foreign.end());
  datagram.insert(datagram.end(), after.begin(), after.end());
  k.input(datagram);
  EXPECT_EQ(k.send_buffer_size(), 8u) << "3 and 5 released, 0 and 1 kept";
  k.update_without_timeouts(1);
  EXPECT_EQ(sent_sns(out), (std::vector<std::uint32_t>{0, 1, 2})) << "two later acknowledgements each";
}

// A writer's flush sends what is new and the fast resends its counts
// call for, but nothing for its timeout: that waits for an update.
TEST(KcpControl, UpdateWithoutTimeoutsLeavesTimersToTheNextUpdate) {
  Captured out;
  Control k = sending(out, 4);
  k.input(acks_for({1, 3}, 0));  // 0 and 2 wait; 0 is now due for a fast resend
  k.send(Bytes(k.mss(), 0));
  k.update_without_timeouts(1000);
  EXPECT_EQ(sent_sns(out), (std::vector<std::uint32_t>{0, 4})) << "2 is past its timeout, 0 fast, 4 new";
  EXPECT_EQ(k.timeout_resends(), 0u);
  k.update(1000);
  EXPECT_EQ(sent_sns(out), (std::vector<std::uint32_t>{2})) << "0 and 4 were sent at this time";
  EXPECT_EQ(k.timeout_resends(), 1u);
}

// One flush acknowledges a batch of datagrams: every acknowledgement
// carries una = rcv_nxt, so those below it fold into the last one, while
// each above a gap still goes (the peer counts them for fast resend).
TEST(KcpControl, AcknowledgementsBelowUnaFoldIntoTheLast) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> pushed;
    std::vector<std::uint32_t> acked;
    std::uint32_t una;
  } cases[] = {
      {"in order", {0, 1, 2, 3, 4}, {4}, 5},
      {"a gap", {0, 1, 3, 4}, {3, 4}, 2},
      {"the gap filled last", {0, 2, 3, 1}, {1}, 4},
      {"a copy after the batch", {0, 1, 2, 1}, {1}, 3},
      {"nothing in order", {2, 3}, {2, 3}, 0},
  };
  for (const auto& c : cases) {
    Captured out;
    auto cfg = config();
    cfg.flush_on_input = false;
    Control k(cfg, std::make_unique<CaptureSink>(out));
    for (std::uint32_t sn : c.pushed) k.input(segment(kPush, sn, 0, 100 + sn, 32, Bytes{1}));
    EXPECT_TRUE(out.packets.empty()) << c.name << ": nothing before the owner's update";
    k.update(200);
    std::vector<std::uint32_t> acked;
    for (const auto& h : headers(out)) {
      EXPECT_EQ(h.cmd, kAck) << c.name;
      EXPECT_EQ(h.una, c.una) << c.name;
      EXPECT_EQ(h.ts, 100 + h.sn) << c.name << ": the round trip of the one acknowledged";
      acked.push_back(h.sn);
    }
    EXPECT_EQ(acked, c.acked) << c.name;
  }
}

// The control segments of one flush share datagrams up to the mtu, in the
// order they were made; data segments keep a datagram each.
TEST(KcpControl, ControlSegmentsShareDatagramsUpToTheMtu) {
  Captured out;
  auto cfg = config(100);  // room for four 24-byte headers
  cfg.flush_on_input = false;
  cfg.nc = true;
  Control k(cfg, std::make_unique<CaptureSink>(out));
  for (std::uint32_t sn = 1; sn < 10; ++sn) k.input(segment(kPush, sn, 0, sn, 32, Bytes{1}));
  k.input(segment(kWask, 0, 0));
  k.send(Bytes(2 * std::size_t{k.mss()}, 0));
  k.update(5);
  std::vector<std::size_t> sizes, counts;
  for (const auto& p : out.packets) {
    sizes.push_back(p.size());
    std::size_t n = 0;
    SegmentReader reader(p);
    while (reader.next()) ++n;
    counts.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{96, 96, 48, 100, 100}));
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 1, 1}));
  std::vector<std::uint32_t> acked;
  std::vector<std::uint8_t> cmds;
  for (const auto& h : headers(out)) {
    cmds.push_back(h.cmd);
    if (h.cmd == kAck) acked.push_back(h.sn);
  }
  EXPECT_EQ(acked, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9})) << "all above the gap at 0";
  EXPECT_EQ(cmds, (std::vector<std::uint8_t>{kAck, kAck, kAck, kAck, kAck, kAck, kAck, kAck, kAck, kWins, kPush,
                                              kPush}));

  // Unpacked (under forward error correction), each has a datagram.
  Captured apart;
  cfg.pack_controls = false;
  Control one_each(cfg, std::make_unique<CaptureSink>(apart));
  for (std::uint32_t sn = 1; sn < 10; ++sn) one_each.input(segment(kPush, sn, 0, sn, 32, Bytes{1}));
  one_each.input(segment(kWask, 0, 0));
  one_each.update(5);
  ASSERT_EQ(apart.packets.size(), 10u);
  for (const auto& p : apart.packets) EXPECT_EQ(p.size(), kHeaderLen);
}

// The peer's window counts sequence numbers from the oldest segment it has
// not acknowledged: what it acknowledged above a gap makes no room, since
// it takes nothing at or past rcv_nxt + rcv_wnd.
TEST(KcpControl, TheWindowSpansFromTheOldestUnacknowledged) {
  Captured out;
  auto c = config();
  c.nc = true;
  Control k(c, std::make_unique<CaptureSink>(out));
  for (int i = 0; i < 10; ++i) k.send(Bytes(k.mss(), 0));
  k.input(segment(kWins, 0, 0, 0, 4));
  k.update(0);
  EXPECT_EQ(headers(out).size(), 4u) << "0..3 in a window of 4";
  Bytes acks;
  for (std::uint32_t sn = 1; sn < 4; ++sn) {
    const Bytes a = segment(kAck, sn, 0, 0, 4);
    acks.insert(acks.end(), a.begin(), a.end());
  }
  k.input(acks);
  EXPECT_EQ(k.send_buffer_size(), 1u);
  k.update(1);
  EXPECT_TRUE(out.packets.empty()) << "4 is past the window while 0 is missing";
  k.input(segment(kAck, 0, 4, 0, 4));
  k.update(2);
  std::vector<std::uint32_t> sent;
  for (auto& h : headers(out)) sent.push_back(h.sn);
  EXPECT_EQ(sent, (std::vector<std::uint32_t>{4, 5, 6, 7}));
}

// A flush in parts (an owner that takes acknowledgements between them)
// sends what the one flush would, in the same order, never more new
// segments a part than asked; can_send_new ends the parts exactly when the
// window or the queue does (a true with nothing to send would spin the
// owner forever).
TEST(KcpControl, AFlushInPartsSendsWhatOneFlushWould) {
  struct Case {
    const char* name;
    bool nc;
    int queued;
    std::optional<std::uint16_t> peer_window;
    std::size_t part;
  };
  const Case cases[] = {
      {"the window cuts the last part", true, 40, std::nullopt, 5},
      {"the queue ends first", true, 12, std::nullopt, 5},
      {"a part as large as the window", true, 40, std::nullopt, 32},
      {"a peer window below the part", true, 40, 3, 5},
      {"a closed peer window", true, 40, 0, 5},
      {"without nc the first flush sends one", false, 10, std::nullopt, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](std::size_t part, std::vector<std::size_t>& per_flush) {
      Captured out;
      auto cfg = config();
      cfg.nc = c.nc;
      Control k(cfg, std::make_unique<CaptureSink>(out));
      for (int i = 0; i < c.queued; ++i) k.send(Bytes(k.mss(), static_cast<std::uint8_t>(i)));
      if (c.peer_window) k.input(segment(kWins, 0, 0, 0, *c.peer_window));
      std::vector<std::uint32_t> sent;
      auto take = [&] {
        std::size_t n = 0;
        for (auto& h : headers(out)) {
          if (h.cmd != kPush) continue;
          sent.push_back(h.sn);
          ++n;
        }
        per_flush.push_back(n);
      };
      k.update(0, part);
      take();
      for (int guard = 0; k.can_send_new(); ++guard) {
        if (guard == 100) {
          ADD_FAILURE() << "can_send_new stays true";
          break;
        }
        k.update_without_timeouts(0, part);
        take();
        EXPECT_NE(per_flush.back(), 0u) << "can_send_new said a flush would send";
      }
      return sent;
    };
    std::vector<std::size_t> whole_flushes, parts;
    const auto whole = run(static_cast<std::size_t>(-1), whole_flushes);
    const auto in_parts = run(c.part, parts);
    EXPECT_EQ(in_parts, whole);
    EXPECT_EQ(whole_flushes.size(), 1u);
    for (const std::size_t n : parts) EXPECT_LE(n, c.part);
  }
}

TEST(KcpControl, DeadLinkSendsNoDataButStillAcks) {
  Captured out;
  Control k(config(), std::make_unique<CaptureSink>(out));
  k.send(Bytes(10, 0));
  std::uint32_t now = 0;
  k.update(now);
  for (int x = 2; x < 20; ++x) {
    now += 200;
    k.update(now);
  }
  EXPECT_EQ(headers(out).size(), 19u);
  k.input(segment(kPush, 0, 0, 1, 32, Bytes{1}));
  headers(out);
  k.input(segment(kPush, 1, 0, 1, 32, Bytes{1}));
  now += 200;
  k.update(now);
  auto hs = headers(out);
  ASSERT_EQ(hs.size(), 1u) << "20th transmission: no data";
  EXPECT_EQ(hs[0].cmd, kAck);
}

TEST(KcpControl, RecvHandsOverAtMost64KiB) {
  Captured out;
  auto c = config();
  c.rcv_wnd = 128;
  Control k(c, std::make_unique<CaptureSink>(out));
  const std::uint32_t mss = k.mss();
  std::size_t sent = 0;
  for (std::uint32_t sn = 0; sent < 70000; ++sn) {
    const std::size_t n = std::min<std::size_t>(mss, 70000 - sent);
    k.input(segment(kPush, sn, 0, 1, 32, Bytes(n, static_cast<std::uint8_t>(sn))));
    sent += n;
  }
  Bytes buf(kRecvChunk);
  EXPECT_EQ(k.recv(buf), 65536u);
  EXPECT_EQ(buf[65535], 47) << "byte 65535 is in segment 47";
  EXPECT_EQ(k.recv(buf), 4464u);
  EXPECT_EQ(buf[0], 47);
  EXPECT_FALSE(k.recv(buf));
}

// Two control blocks over a seeded lossy link.
struct Link {
  struct Faults {
    int drop_percent = 0;
    int dup_percent = 0;
    int reorder_percent = 0;
  };
  Link(const ControlConfig& c, Faults f, unsigned seed)
      : a(c, std::make_unique<CaptureSink>(a_out)), b(c, std::make_unique<CaptureSink>(b_out)), faults(f), rng(seed) {}

  void carry(Captured& from, std::deque<Bytes>& wire) {
    std::uniform_int_distribution<int> pct(0, 99);
    for (auto& p : from.packets) {
      if (pct(rng) < faults.drop_percent) continue;
      if (pct(rng) < faults.dup_percent) wire.push_back(p);
      if (!wire.empty() && pct(rng) < faults.reorder_percent) wire.insert(wire.end() - 1, p);
      else wire.push_back(p);
    }
    from.packets.clear();
  }
  void deliver(std::deque<Bytes>& wire, Control& to) {
    while (!wire.empty()) {
      to.input(wire.front());
      wire.pop_front();
      to.update(now);
    }
  }
  // Moves time on by one interval, carrying what each side sent.
  void tick() {
    now += 10;
    a.update(now);
    b.update(now);
    carry(a_out, to_b);
    carry(b_out, to_a);
    deliver(to_b, b);
    deliver(to_a, a);
  }

  Captured a_out, b_out;
  Control a, b;
  Faults faults;
  std::mt19937 rng;
  std::deque<Bytes> to_a, to_b;
  std::uint32_t now = 0x7FFFFF00;  // through the signed wrap
};

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

// Writes `data` from a to b in pieces of `piece` while fewer than two send
// windows wait, reading all that is ready each tick, or at most `read_limit`
// bytes (a reader slower than the link). What b read.
Bytes transfer(Link& link, const Bytes& data, std::size_t piece, std::optional<std::size_t> read_limit, int max_ticks) {
  Bytes got, buf(kRecvChunk);
  const base::ByteSpan room = base::ByteSpan(buf).first(read_limit.value_or(buf.size()));
  std::size_t written = 0;
  for (int t = 0; t < max_ticks && got.size() < data.size(); ++t) {
    if (written < data.size() && link.a.pending_segments() < 2 * std::size_t{link.a.snd_wnd()}) {
      const std::size_t n = std::min(piece, data.size() - written);
      if (!link.a.send(base::ConstByteSpan(data).subspan(written, n))) {
        ADD_FAILURE() << "send refused";
        return got;
      }
      written += n;
    }
    link.tick();
    while (auto n = link.b.recv(room)) {
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (read_limit) break;
    }
  }
  return got;
}

TEST(KcpControl, TransfersIntactThroughFaults) {
  struct Case {
    const char* name;
    Link::Faults faults;
    bool nc;
  } cases[] = {
      {"clean", {}, false},
      {"loss", {10, 0, 0}, true},
      {"duplicates", {0, 20, 0}, true},
      {"reordering", {0, 0, 30}, false},
      {"all three", {8, 8, 20}, true},
  };
  const Bytes data = pattern(300000);
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.nc = c.nc;
    cfg.resend = 2;
    cfg.nodelay = true;
    cfg.snd_wnd = 64;
    cfg.rcv_wnd = 64;
    Link link(cfg, c.faults, 42);
    const Bytes got = transfer(link, data, 8000, std::nullopt, 200000);
    EXPECT_EQ(got.size(), data.size()) << c.name;
    EXPECT_TRUE(got == data) << c.name;
  }
}

TEST(KcpControl, StalledReaderClosesTheWindowAndReopensIt) {
  auto cfg = config();
  cfg.nc = true;
  cfg.snd_wnd = 32;
  cfg.rcv_wnd = 16;
  Link link(cfg, {}, 1);
  const Bytes data = pattern(100 * link.a.mss());
  ASSERT_TRUE(link.a.send(data));
  for (int t = 0; t < 100; ++t) link.tick();
  EXPECT_EQ(link.b.receive_queue_size(), 16u) << "at most rcv_wnd wait for recv";
  EXPECT_LE(link.b.receive_buffer_size(), 16u);
  EXPECT_EQ(link.a.remote_window(), 0u);

  // Window probes are paced: 20 ms, then doubling up to 100 ms.
  std::size_t wasks = 0;
  for (int t = 0; t < 100; ++t) {
    link.now += 10;
    link.a.update(link.now);
    for (auto& p : link.a_out.packets)
      if (header_of(p).cmd == kWask) ++wasks;
    link.carry(link.a_out, link.to_b);
    link.to_b.clear();
  }
  EXPECT_GE(wasks, 9u);
  EXPECT_LE(wasks, 13u);

  Bytes got, buf(kRecvChunk);
  for (int t = 0; t < 3000 && got.size() < data.size(); ++t) {
    while (auto n = link.b.recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    link.tick();
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(KcpControl, RecvWithRoomAgainSendsAWindowAnswer) {
  Captured out;
  auto c = config();
  c.rcv_wnd = 16;
  Control k(c, std::make_unique<CaptureSink>(out));
  for (std::uint32_t sn = 0; sn < 16; ++sn) k.input(segment(kPush, sn, 0, 1, 32, Bytes(5, 1)));
  headers(out);
  Bytes buf(kRecvChunk);
  ASSERT_TRUE(k.recv(buf));
  EXPECT_TRUE(k.tell_window_pending());
  k.update(10);
  auto hs = headers(out);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].cmd, kWins);
  EXPECT_EQ(hs[0].wnd, 16);
}

// Bytes handed out by recv but not yet read by the owner's reader take
// window like segments waiting for recv (a part of a segment takes a whole
// one); the window returns, with a WINS, as they are read.
TEST(KcpControl, UnreadBytesCountAgainstTheWindow) {
  Captured out;
  auto c = config();
  c.rcv_wnd = 16;
  Control k(c, std::make_unique<CaptureSink>(out));
  const std::size_t mss = k.mss();
  for (std::uint32_t sn = 0; sn < 4; ++sn) k.input(segment(kPush, sn, 0, 1, 32, Bytes(5, 1)));
  headers(out);
  k.set_unread(10 * mss + 1);
  k.update(10);
  k.input(segment(kPush, 4, 0, 1));
  auto hs = headers(out);
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs.back().wnd, 0) << "4 waiting for recv and 11 unread fill 15 of 16, and one more came";
  EXPECT_EQ(k.receive_queue_size(), 5u);

  // In the window but beyond it: held back, not moved on for recv.
  for (std::uint32_t sn = 5; sn < 8; ++sn) k.input(segment(kPush, sn, 0, 1, 32, Bytes(5, 1)));
  EXPECT_EQ(k.receive_queue_size(), 5u);
  EXPECT_EQ(k.receive_buffer_size(), 3u);
  headers(out);

  k.set_unread(0);
  EXPECT_EQ(k.receive_queue_size(), 8u);
  EXPECT_TRUE(k.tell_window_pending());
  k.update(20);
  hs = headers(out);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].cmd, kWins);
  EXPECT_EQ(hs[0].wnd, 8);
}

// 40-byte segments in a 16-segment window, resent on timeout only: many
// segments go out more than once, and one lost segment must cost a timeout
// of about the round trip, not the cap.
TEST(KcpControl, SmallestMtuTransferDoesNotStall) {
  struct Case {
    const char* name;
    Link::Faults faults;
    std::optional<std::size_t> read_limit;
  } cases[] = {
      {"clean, slow reader", {}, 640},
      {"loss, slow reader", {5, 0, 0}, 640},
      {"loss, fast reader", {5, 0, 0}, std::nullopt},
  };
  const Bytes data = pattern(200000);
  for (const auto& c : cases) {
    auto cfg = config(64);
    cfg.snd_wnd = 16;
    cfg.rcv_wnd = 16;
    Link link(cfg, c.faults, 7);
    const Bytes got = transfer(link, data, 255 * std::size_t{link.a.mss()}, c.read_limit, 50000);
    EXPECT_EQ(got.size(), data.size()) << c.name;
    EXPECT_TRUE(got == data) << c.name;
    EXPECT_LT(link.a.rto(), 1000u) << c.name << ": acknowledged resends must not read as long round trips";
  }
}

}  // namespace
}  // namespace vexa::proto::kcp
