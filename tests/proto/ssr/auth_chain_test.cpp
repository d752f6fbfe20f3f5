// auth_chain_a and _b: first writes against their byte tables, server
// packets decoded however they are cut (the first losing its two leading
// bytes), the packet split of later writes, hostile packets and
// datagrams, and the plugin that was never in a connection.
#include "proto/ssr/auth_chain.hpp"

#include <gtest/gtest.h>

#include "proto/ssr/digest.hpp"
#include "proto/ssr/plugin_fixture.hpp"
#include "proto/ssr/plugin_keys.hpp"
#include "proto/ssr/xorshift.hpp"

namespace vexa::proto::ssr {
namespace {

using base::Bytes;
using test::decode_cut;
using test::Made;
using test::text;

Bytes repeated(std::string_view s, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The plugin after the vectors' first write, ready to read the server.
struct Opened : Made {
  explicit Opened(std::string_view name) : Made(name) { write(test::kFirstWrite); }
};

TEST(AuthChain, FirstWritesMatchTheirTables) {
  for (const auto& [name, table] : {std::pair{"auth_chain_a", "chain_a"}, std::pair{"auth_chain_b", "chain_b"}}) {
    Made m(name);
    EXPECT_EQ(m.base.overhead, 4u);
    EXPECT_EQ(m.plugin->name(), name);
    EXPECT_EQ(m.write(test::kFirstWrite), test::vector(table)) << name;
  }
}

TEST(AuthChain, ServerPacketsDecodeCutAtEveryOffset) {
  Bytes want = text("hello");
  const Bytes world = repeated("world", 100);
  want.insert(want.end(), world.begin(), world.end());
  for (const auto& [name, table] :
       {std::pair{"auth_chain_a", "chain_a_server"}, std::pair{"auth_chain_b", "chain_b_server"}}) {
    const Bytes wire = test::vector(table);
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      Opened m(name);
      auto [got, error] = decode_cut(*m.plugin, wire, cut);
      ASSERT_EQ(error, "") << name << " " << cut;
      ASSERT_EQ(got, want) << name << " " << cut;
    }
  }
}

// The server's half for the fixture's connection (user key "x"): packets
// of any payload size, padded as the size asks.
class ChainServer {
 public:
  ChainServer(std::string_view name, base::ConstByteSpan header)
      : variant_(name == "auth_chain_a" ? AuthChainVariant::A : AuthChainVariant::B),
        tables_(variant_ == AuthChainVariant::B ? build_data_size_lists(test::kKey) : DataSizeLists{}) {
    Bytes header_key = test::vector_ids().iv;
    append(header_key, test::kKey);
    const auto client_hash = hmac_md5(header_key, header.first(4));
    hash_ = hmac_md5(user_key_, header.subspan(12, 20));
    rc4_.emplace(evp16(user_key_, client_hash));
  }

  // One packet of `payload`, `spoil` flipping a bit of its MAC.
  Bytes packet(Bytes payload, bool spoil = false) {
    if (id_ == 1) payload.insert(payload.begin(), {0xEE, 0xEE});
    rc4_->apply(payload);
    const auto len = static_cast<std::uint32_t>(payload.size());
    Bytes p = {static_cast<std::uint8_t>((len & 0xFF) ^ hash_[14]), static_cast<std::uint8_t>((len >> 8) ^ hash_[15])};
    const std::uint32_t pad = auth_chain::padding_length(variant_, len, hash_, random_, tables_, 4);
    const std::uint32_t before = len > 0 && pad > 0 ? auth_chain::padding_split(random_, pad) : pad;
    p.insert(p.end(), before, 0x55);
    p.insert(p.end(), payload.begin(), payload.end());
    p.insert(p.end(), pad - before, 0x55);
    hash_ = hmac_md5(counter_key(user_key_, id_++), p);
    p.push_back(static_cast<std::uint8_t>(hash_[0] ^ (spoil ? 1 : 0)));
    p.push_back(hash_[1]);
    return p;
  }

 private:
  AuthChainVariant variant_;
  DataSizeLists tables_;
  Bytes user_key_ = text("x");
  std::array<std::uint8_t, 16> hash_ = {};
  std::optional<crypto::Rc4> rc4_;
  XorShift128Plus random_;
  std::uint32_t id_ = 1;
};

// A run of long packets is read several at a time: runs of one size, sizes
// changing inside a run (the next packet then read alone), padded packets
// among them and the sizes either side of the longest padded one, fed
// whole and cut anywhere, give the payload in order.
TEST(AuthChain, RunsOfLongServerPacketsDecodeWholeAndCut) {
  const std::vector<std::vector<std::size_t>> runs = {
      {2800, 2800, 2800, 2800, 2800},
      {100, 2800, 2800, 2800, 2000, 2000, 2000, 2801, 100, 4095, 4095, 0, 2800, 2800},
      {1441, 1441, 1440, 1440, 1439, 1441, 1440},
      {100, 2800, 2800, 2800, 2801, 2801, 2801, 2801, 2801, 2000, 2800, 2800, 2800, 2800, 2800, 2800, 2800, 2800,
       3000, 3000, 1441, 3000, 3000, 3000, 3000},
  };
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    for (const auto& sizes : runs) {
      Made probe(name);
      ChainServer server(name, probe.write(test::kFirstWrite));
      Bytes wire, want;
      std::vector<std::size_t> edges;
      for (std::size_t n = 0; n < sizes.size(); ++n) {
        Bytes payload(sizes[n]);
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(n * 31 + k * 7);
        want.insert(want.end(), payload.begin(), payload.end());
        const Bytes p = server.packet(payload);
        wire.insert(wire.end(), p.begin(), p.end());
        edges.push_back(wire.size());
      }
      std::vector<std::size_t> cuts = {0, wire.size()};
      for (const std::size_t e : edges) cuts.insert(cuts.end(), {e - 1, e, e + 1, e + 2805});
      for (std::size_t c = 0; c < wire.size(); c += 977) cuts.push_back(c);
      for (const std::size_t cut : cuts) {
        if (cut > wire.size()) continue;
        Opened fresh(name);
        auto [got, error] = decode_cut(*fresh.plugin, wire, cut);
        ASSERT_EQ(error, "") << name << " " << sizes.size() << " packets, cut " << cut;
        ASSERT_EQ(got, want) << name << " " << sizes.size() << " packets, cut " << cut;
      }
    }
  }
}

// A bad MAC inside a run of long packets fails where it is, the payload
// before it delivered, whichever packet of those worked together it spoils.
TEST(AuthChain, BadMacInARunOfLongPacketsIsRefusedWhereItIs) {
  for (std::size_t bad = 1; bad <= 9; ++bad) {
    Made m("auth_chain_a");
    ChainServer server("auth_chain_a", m.write(test::kFirstWrite));
    Bytes wire, want;
    for (std::size_t n = 0; n < 11; ++n) {
      const Bytes payload(2800, static_cast<std::uint8_t>(n));
      if (n < bad) want.insert(want.end(), payload.begin(), payload.end());
      const Bytes p = server.packet(payload, n == bad);
      wire.insert(wire.end(), p.begin(), p.end());
    }
    Bytes out;
    auto used = m.plugin->decode_stream(out, wire);
    ASSERT_FALSE(used) << bad;
    EXPECT_EQ(used.error().message, "auth_chain decode data wrong checksum") << bad;
    EXPECT_EQ(out, want) << bad;
  }
}

TEST(AuthChain, FirstServerPacketUnderTwoBytesDeliversNothing) {
  Opened m("auth_chain_a");
  auto [got, error] = decode_cut(*m.plugin, test::vector("chain_a_server_short"), 0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, text("ok"));
}

TEST(AuthChain, LaterWritesSplitAt2800) {
  Opened m("auth_chain_a");
  EXPECT_EQ(m.write({}), Bytes{});
  // Above 1440 bytes nothing is padded: two length bytes and two MAC bytes.
  EXPECT_EQ(m.write(Bytes(2800, 1)).size(), 2804u);
  EXPECT_EQ(m.write(Bytes(5600, 1)).size(), 5608u);
  const std::size_t two = m.write(Bytes(2801, 1)).size();
  EXPECT_GE(two, 2804u + 5);
  EXPECT_LE(two, 2804u + 5 + 1020);
}

TEST(AuthChain, HostileServerPackets) {
  const Bytes good = test::vector("chain_a_server");
  // The mask of the first server packet: the HMAC over header bytes 12-31.
  Made probe("auth_chain_a");
  const Bytes header = probe.write(test::kFirstWrite);
  const auto mask = hmac_md5(text("x"), base::ConstByteSpan(header).subspan(12, 20));
  const auto masked = [&](std::uint16_t len) {
    return Bytes{static_cast<std::uint8_t>((len & 0xFF) ^ mask[14]), static_cast<std::uint8_t>((len >> 8) ^ mask[15]),
                 0, 0, 0};
  };
  Bytes bad_mac = good;
  bad_mac[good.size() - 1] ^= 1;
  struct Case {
    const char* what;
    Bytes wire;
    std::string error;
    std::size_t used;
  };
  const Case cases[] = {
      {"four bytes", Bytes(good.begin(), good.begin() + 4), "", 0},
      {"length 4096", masked(4096), "auth_chain decode data wrong length", 0},
      {"length 4095 waits", masked(4095), "", 0},
      {"checksum", Bytes(bad_mac.begin(), bad_mac.end()), "auth_chain decode data wrong checksum", 0},
  };
  for (const Case& c : cases) {
    Opened m("auth_chain_a");
    Bytes out;
    auto used = m.plugin->decode_stream(out, c.wire);
    EXPECT_EQ(used ? std::string() : used.error().message, c.error) << c.what;
    if (used) {
      EXPECT_EQ(*used, c.used) << c.what;
    }
  }
  // A packet is deciphered beside its MAC: a refused one leaves none of
  // its bytes behind, only the payload of the packets before it.
  {
    Opened cut("auth_chain_a"), spoilt("auth_chain_a");
    Bytes before, out;
    ASSERT_TRUE(cut.plugin->decode_stream(before, base::ConstByteSpan(good).first(good.size() - 1)));
    ASSERT_FALSE(spoilt.plugin->decode_stream(out, bad_mac));
    EXPECT_EQ(out, before);
  }
  // After a refusal every byte passes as it came.
  Opened m("auth_chain_a");
  Bytes out;
  ASSERT_FALSE(m.plugin->decode_stream(out, masked(4096)));
  ASSERT_EQ(m.plugin->decode_stream(out, good).value(), good.size());
  EXPECT_EQ(out, good);
}

TEST(AuthChain, DecodingNeedsAConnection) {
  Made never("auth_chain_b", "1234:x", false);
  Bytes out;
  const Bytes five(5, 0);
  EXPECT_EQ(never.plugin->decode(out, five).error().message, "auth_chain decode requires a connection");
  EXPECT_EQ(never.plugin->decode_stream(out, five).error().message, "auth_chain decode requires a connection");
  EXPECT_EQ(never.plugin->decode_stream(out, Bytes(4, 0)).value(), 0u);
  EXPECT_EQ(never.plugin->encode(out, five).error().message,
            "auth_chain encode requires injection (use inherent encode)");
  EXPECT_EQ(never.plugin->encode_packet(out, five).error().message,
            "auth_chain encode_packet requires injection (use inherent encode_packet)");
  // The interface-level decode leaves the plugin as it was.
  Opened m("auth_chain_a");
  ASSERT_TRUE(m.plugin->decode(out, test::vector("chain_a_server")));
  Bytes again;
  ASSERT_TRUE(m.plugin->decode_stream(again, test::vector("chain_a_server")));
  EXPECT_EQ(again.size(), 505u);
}

TEST(AuthChain, Datagrams) {
  Made m("auth_chain_a", "1234:x", false);
  Bytes want = {1, 127, 0, 0, 1, 0, 53};
  const Bytes answer = text("answer");
  want.insert(want.end(), answer.begin(), answer.end());
  const Bytes datagram = test::vector("chain_datagram");
  EXPECT_EQ(m.plugin->decode_packet(datagram).value(), want);
  EXPECT_EQ(m.plugin->decode_datagram(datagram).value(), want);

  Bytes spoilt = datagram;
  spoilt[0] ^= 1;
  EXPECT_EQ(m.plugin->decode_datagram(spoilt).error().message, "auth_chain decode data wrong checksum");
  EXPECT_EQ(m.plugin->decode_datagram(Bytes(8, 0)).error().message, "auth_chain decode data wrong length");
  Bytes nine(9, 0);
  nine[8] = static_cast<std::uint8_t>(hmac_md5(text("x"), base::ConstByteSpan(nine).first(8))[0] ^ 1);
  EXPECT_EQ(m.plugin->decode_datagram(nine).error().message, "auth_chain decode data wrong checksum");
  // A tag whose padding runs past the plaintext.
  Bytes past = {0xAA, 0, 1, 2, 3, 4, 5, 6};
  past.push_back(hmac_md5(text("x"), past)[0]);
  EXPECT_EQ(m.plugin->decode_datagram(past).error().message, "auth_chain decode data wrong length");

  // Each datagram sent has its own tag, padding and key; it ends in the
  // check byte over the rest.
  const Bytes one = m.plugin->encode_datagram(want, m.rand).value();
  const Bytes two = m.plugin->encode_datagram(want, m.rand).value();
  EXPECT_NE(one, two);
  for (const Bytes& d : {one, two}) {
    ASSERT_GE(d.size(), want.size() + 8);
    EXPECT_EQ(d.back(), hmac_md5(text("x"), base::ConstByteSpan(d).first(d.size() - 1))[0]);
  }
}

}  // namespace
}  // namespace vexa::proto::ssr
