// The Reed-Solomon coder against shards an independent coder made
// (tests/data/kcp/rs_shards.txt, from rs_reference/main.go), every erasure
// pattern up to P, and the shard groups of the FEC layer.
#include "proto/kcp/fec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/wire.hpp"
#include "proto/kcp/segment.hpp"
#include "support/hex.hpp"

namespace vexa::build_paths {
extern const char kcp_data_dir[];
}

namespace vexa::proto::kcp {
namespace {

using base::Bytes;

struct RsCase {
  std::size_t d, p, s;
  std::vector<Bytes> shards;
};

std::vector<RsCase> reference_cases() {
  std::ifstream in(std::string(build_paths::kcp_data_dir) + "/rs_shards.txt");
  std::vector<RsCase> out;
  RsCase c;
  while (in >> c.d >> c.p >> c.s) {
    c.shards.clear();
    for (std::size_t i = 0; i < c.d + c.p; ++i) {
      std::string line;
      in >> line;
      c.shards.push_back(testing::hex(line));
    }
    out.push_back(c);
  }
  return out;
}

TEST(KcpReedSolomon, ParityEqualsTheReferenceCoder) {
  const auto cases = reference_cases();
  ASSERT_FALSE(cases.empty()) << "missing test data";
  for (const auto& c : cases) {
    auto rs = ReedSolomon::create(c.d, c.p);
    ASSERT_TRUE(rs);
    std::vector<base::ConstByteSpan> data(c.shards.begin(), c.shards.begin() + static_cast<std::ptrdiff_t>(c.d));
    std::vector<Bytes> parity(c.p, Bytes(c.s));
    std::vector<base::ByteSpan> spans(parity.begin(), parity.end());
    rs->encode(data, spans);
    for (std::size_t k = 0; k < c.p; ++k)
      EXPECT_EQ(parity[k], c.shards[c.d + k]) << c.d << "/" << c.p << " parity " << k;
  }
}

// Rebuilds the data after losing the shards in `lost`.
void expect_rebuilds(const ReedSolomon& rs, const std::vector<Bytes>& shards, const std::vector<std::size_t>& lost) {
  auto work = shards;
  std::vector<bool> present(shards.size(), true);
  for (auto i : lost) {
    present[i] = false;
    std::fill(work[i].begin(), work[i].end(), 0xEE);
  }
  std::vector<base::ByteSpan> spans(work.begin(), work.end());
  ASSERT_TRUE(rs.reconstruct_data(spans, present));
  for (std::size_t i = 0; i < rs.data_shards(); ++i) ASSERT_EQ(work[i], shards[i]) << "shard " << i;
}

TEST(KcpReedSolomon, RebuildsUnderEveryErasurePatternUpToP) {
  for (const auto& c : reference_cases()) {
    if (c.d + c.p > 16) continue;  // the small groups, exhaustively
    auto rs = ReedSolomon::create(c.d, c.p);
    const std::size_t n = c.d + c.p;
    for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
      if (static_cast<std::size_t>(__builtin_popcount(mask)) > c.p) continue;
      std::vector<std::size_t> lost;
      for (std::size_t i = 0; i < n; ++i)
        if (mask & (1u << i)) lost.push_back(i);
      expect_rebuilds(*rs, c.shards, lost);
    }
  }
}

TEST(KcpReedSolomon, LargeGroupsAndTooManyLosses) {
  for (const auto& c : reference_cases()) {
    if (c.d + c.p <= 16) continue;
    auto rs = ReedSolomon::create(c.d, c.p);
    std::vector<std::size_t> first, spread;
    for (std::size_t i = 0; i < c.p; ++i) first.push_back(i);
    for (std::size_t i = 0; i < c.p; ++i) spread.push_back(i * (c.d + c.p) / c.p);
    expect_rebuilds(*rs, c.shards, first);
    expect_rebuilds(*rs, c.shards, spread);
  }
  auto rs = ReedSolomon::create(3, 2);
  std::vector<Bytes> shards(5, Bytes(8, 1));
  std::vector<base::ByteSpan> spans(shards.begin(), shards.end());
  EXPECT_FALSE(rs->reconstruct_data(spans, {false, false, true, false, true}));
  EXPECT_FALSE(ReedSolomon::create(0, 1));
  EXPECT_FALSE(ReedSolomon::create(1, 0));
  EXPECT_FALSE(ReedSolomon::create(200, 57));
  EXPECT_TRUE(ReedSolomon::create(200, 56));
}

// Shards long enough for the wide multiply (and lengths that leave it a
// tail) against the same bytes coded one position at a time, which only
// the bytewise multiply sees; then rebuilt from parity at that length.
TEST(KcpReedSolomon, WideShardsMatchTheirBytesCodedOneByOne) {
  const auto rs = ReedSolomon::create(10, 3);
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(state >> 24);
  };
  for (std::size_t len : {64u, 65u, 95u, 1344u, 1351u}) {
    std::vector<Bytes> shards(13, Bytes(len));
    for (std::size_t i = 0; i < 10; ++i)
      for (auto& b : shards[i]) b = next();
    std::vector<base::ConstByteSpan> data(shards.begin(), shards.begin() + 10);
    std::vector<base::ByteSpan> parity(shards.begin() + 10, shards.end());
    rs->encode(data, parity);
    for (std::size_t j = 0; j < len; ++j) {
      std::vector<Bytes> one(13, Bytes(1));
      for (std::size_t i = 0; i < 10; ++i) one[i][0] = shards[i][j];
      std::vector<base::ConstByteSpan> one_data(one.begin(), one.begin() + 10);
      std::vector<base::ByteSpan> one_parity(one.begin() + 10, one.end());
      rs->encode(one_data, one_parity);
      for (std::size_t k = 10; k < 13; ++k) ASSERT_EQ(one[k][0], shards[k][j]) << len << " byte " << j;
    }
    expect_rebuilds(*rs, shards, {0, 4, 9});
    expect_rebuilds(*rs, shards, {2, 10, 12});
  }
}

// A KCP packet of `len` bytes whose length field says so and whose
// payload bytes are `fill`.
Bytes packet(std::size_t len, std::uint8_t fill) {
  Bytes out;
  SegmentHeader h;
  h.conv = 7;
  h.cmd = kPush;
  encode_segment(h, Bytes(len - kHeaderLen, fill), out);
  return out;
}

std::uint32_t seq_of(const Bytes& d) { return base::wire::load_be32(base::ConstByteSpan(d).subspan(4)); }
std::uint16_t size_of(const Bytes& d) { return base::wire::load_be16(base::ConstByteSpan(d).subspan(9)); }

FecEncoder encoder(std::size_t d, std::size_t p) { return FecEncoder(7, *ReedSolomon::create(d, p)); }
FecDecoder decoder(std::size_t d, std::size_t p) { return FecDecoder(*ReedSolomon::create(d, p)); }

TEST(KcpFec, ShardSizesGrowWithinTheGroup) {
  auto enc = encoder(2, 1);
  std::vector<Bytes> out;
  enc.encode(packet(60, 1), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), kFecHeaderLen + 64);
  EXPECT_EQ(out[0][8], kFecData);
  EXPECT_EQ(size_of(out[0]), 60);
  EXPECT_EQ(base::Bytes(out[0].begin(), out[0].begin() + 4), testing::hex("00000007"));
  out.clear();
  enc.encode(packet(130, 2), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), kFecHeaderLen + 192);
  EXPECT_EQ(size_of(out[0]), 130);
  EXPECT_EQ(out[1][8], kFecParity);
  EXPECT_EQ(out[1].size(), kFecHeaderLen + 192);
  EXPECT_EQ(size_of(out[1]), 130);
  EXPECT_EQ(seq_of(out[0]), 1u);
  EXPECT_EQ(seq_of(out[1]), 2u);
}

// Sends `packets` through an encoder, drops the datagrams whose sequence
// numbers are in `lost`, delivers the rest in `order` (all when empty) and
// returns what the decoder releases.
std::vector<Bytes> through(std::size_t d, std::size_t p, const std::vector<Bytes>& packets,
                           const std::vector<std::uint32_t>& lost, std::vector<std::size_t> order = {}) {
  auto enc = encoder(d, p);
  auto dec = decoder(d, p);
  std::vector<Bytes> wire;
  for (const auto& pk : packets) enc.encode(pk, wire);
  if (order.empty())
    for (std::size_t i = 0; i < wire.size(); ++i) order.push_back(i);
  std::vector<Bytes> got;
  for (auto i : order) {
    if (std::find(lost.begin(), lost.end(), seq_of(wire[i])) != lost.end()) continue;
    for (auto& pk : dec.input(wire[i])) got.push_back(std::move(pk));
  }
  return got;
}

TEST(KcpFec, GroupsThroughLoss) {
  const std::vector<Bytes> three = {packet(100, 1), packet(40, 2), packet(300, 3)};
  EXPECT_EQ(through(3, 2, three, {1}), three) << "shard 1 rebuilt, in order, trimmed";
  EXPECT_EQ(through(3, 2, three, {0, 2}), three);
  EXPECT_EQ(through(3, 2, three, {0, 1}), three);
  EXPECT_EQ(through(3, 2, three, {}), three) << "the parity that follows is ignored";
  // Too many lost: the group is given up, what arrived before the gap is out.
  EXPECT_EQ(through(3, 2, three, {1, 3, 4}), (std::vector<Bytes>{three[0]}));

  const std::vector<Bytes> one = {packet(30, 9)};
  EXPECT_EQ(through(1, 1, one, {0}), one) << "D=1: the parity alone delivers";
  EXPECT_EQ(through(1, 1, one, {}), one) << "D=1: the second copy is ignored";
}

TEST(KcpFec, IncompleteGroupFlushesWhenTheNextBegins) {
  std::vector<Bytes> packets;
  for (std::uint8_t i = 0; i < 5; ++i) packets.push_back(packet(50 + i, i));
  // D=4: shard 0 lost, 1..3 wait, the next group's first shard releases them.
  auto got = through(4, 1, packets, {0, 4});
  EXPECT_EQ(got, (std::vector<Bytes>{packets[1], packets[2], packets[3], packets[4]}));
}

TEST(KcpFec, ShardsHeldBehindAGapGoOutAfterTwoTicks) {
  auto enc = encoder(4, 2);
  std::vector<Bytes> wire;
  std::vector<Bytes> packets;
  for (std::uint8_t i = 0; i < 4; ++i) {
    packets.push_back(packet(40 + i, i));
    enc.encode(packets.back(), wire);
  }
  auto dec = decoder(4, 2);
  EXPECT_TRUE(dec.input(wire[1]).empty()) << "shard 0 is missing";
  EXPECT_TRUE(dec.input(wire[2]).empty());
  EXPECT_TRUE(dec.tick().empty());
  EXPECT_EQ(dec.tick(), (std::vector<Bytes>{packets[1], packets[2]}));
  EXPECT_EQ(dec.input(wire[3]), (std::vector<Bytes>{packets[3]})) << "then shards go out as they come";
  EXPECT_EQ(dec.input(wire[4]), (std::vector<Bytes>{packets[0]})) << "parity still rebuilds the gap";
  EXPECT_TRUE(dec.tick().empty());
}

// A shard is cut back to the segments it carries: several when control
// segments share the packet, up to the zero padding after the last.
TEST(KcpFec, ShardsAreCutAfterTheirLastSegment) {
  const auto seg = [](std::uint8_t cmd, std::size_t payload) {
    Bytes out;
    encode_segment({7, cmd, 0, 32, 1, 2, 3, 0}, Bytes(payload, 0xAB), out);
    return out;
  };
  const auto join = [](std::vector<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes one = seg(kPush, 40);
  const Bytes acks = join({seg(kAck, 0), seg(kAck, 0), seg(kWins, 0)});
  Bytes lying_second = join({seg(kAck, 0), seg(kAck, 0)});
  base::wire::store_be32(base::ByteSpan(lying_second).subspan(24 + 20), 1000);
  struct Case {
    const char* name;
    Bytes shard;
    std::size_t kept;
  } cases[] = {
      {"one segment, padded", join({one, Bytes(24, 0)}), one.size()},
      {"three control segments, padded", join({acks, Bytes(40, 0)}), acks.size()},
      {"padding shorter than a header", join({acks, Bytes(10, 0)}), acks.size()},
      {"exactly full", acks, acks.size()},
      {"a second length past the end", join({lying_second, Bytes(8, 0)}), lying_second.size() + 8},
      {"shorter than a header", Bytes(10, 0), 10},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_shard(c.shard).size(), c.kept) << c.name;

  // A packet of three control segments rebuilt from parity comes back whole.
  auto enc = encoder(3, 2);
  std::vector<Bytes> wire;
  const std::vector<Bytes> packets{acks, one, seg(kPush, 100)};
  for (const auto& p : packets) enc.encode(p, wire);
  auto dec = decoder(3, 2);
  std::vector<Bytes> got;
  for (std::size_t i = 1; i < wire.size(); ++i)
    for (auto& p : dec.input(wire[i])) got.push_back(p);
  EXPECT_EQ(got, packets);
}

TEST(KcpFec, HostileShards) {
  auto enc = encoder(3, 2);
  std::vector<Bytes> wire;
  for (std::uint8_t i = 0; i < 6; ++i) enc.encode(packet(40, i), wire);
  auto dec = decoder(3, 2);
  EXPECT_TRUE(dec.input(Bytes(11, 0)).empty());
  EXPECT_TRUE(dec.input({}).empty());
  // Group 1 first: then group 0 is old and dropped.
  EXPECT_EQ(dec.input(wire[5]).size(), 1u);
  EXPECT_TRUE(dec.input(wire[0]).empty());
  // A duplicate replaces and does not complete the group.
  EXPECT_TRUE(dec.input(wire[7]).empty());
  EXPECT_TRUE(dec.input(wire[7]).empty());
  EXPECT_EQ(dec.input(wire[8]).size(), 2u);
  EXPECT_TRUE(dec.input(wire[9]).empty()) << "done group";
  // Length fields that lie: the shard is passed on as it is.
  Bytes liar = wire[0];
  base::wire::store_be32(base::ByteSpan(liar).subspan(kFecHeaderLen + 20), 0xFFFFFFFF);
  base::wire::store_be32(base::ByteSpan(liar).subspan(4), 100 * 5);
  auto out = dec.input(liar);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), liar.size() - kFecHeaderLen);
  EXPECT_EQ(trim_shard(Bytes(10, 0)).size(), 10u);
}

}  // namespace
}  // namespace vexa::proto::kcp
