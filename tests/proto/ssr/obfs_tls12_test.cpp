// The tls1.2_ticket_auth pieces: the ClientHello and the client's
// Finished pinned against bytes made apart (Python's hmac over the same
// fields), the server_name choice, the server hello's checks, and the
// record deframer over hostile input.
#include "proto/ssr/obfs_tls12.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "base/wire.hpp"
#include "proto/ssr/digest.hpp"
#include "support/hex.hpp"

namespace vexa::proto::ssr {
namespace {

using testing::hex;

// Key 16 × 07, client id 20..3f, time 0x01020304, random a0..b1, a
// 128-byte ticket 00..7f.
constexpr std::string_view kHelloNoName =
    "160301013a01000136030301020304a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1541cc63034119bea1b5f2020212223"
    "2425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f001cc02bc02fcca9cca8cc14cc13c00ac014c009"
    "c013009c0035002f000a010000d1ff010001000000000500030000000017000000230080000102030405060708090a0b"
    "0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b"
    "3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b"
    "6c6d6e6f707172737475767778797a7b7c7d7e7f000d0016001406010603050105030401040303010303020102030005"
    "000501000000000012000075500000000b00020100000a0006000400170018";
// Differs from the hello above only in the name and the length fields that enclose it.
constexpr std::string_view kHelloExampleCom =
    "160301014501000141030301020304a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1541cc63034119bea1b5f2020212223"
    "2425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f001cc02bc02fcca9cca8cc14cc13c00ac014c009"
    "c013009c0035002f000a010000dcff0100010000000010000e00000b6578616d706c652e636f6d001700000023008000"
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30"
    "3132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60"
    "6162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f000d001600140601060305010503040104"
    "0303010303020102030005000501000000000012000075500000000b00020100000a0006000400170018";
// The Finished for random 50..65.
constexpr std::string_view kFinish =
    "1403030001011603030020505152535455565758595a5b5c5d5e5f6061626364654309a75ea18cee9a0435";

struct Fixture {
  base::Bytes key = base::Bytes(16, 7);
  base::Bytes client_id = [] {
    base::Bytes id(kClientIdLen);
    std::iota(id.begin(), id.end(), std::uint8_t{0x20});
    return id;
  }();
  // Computed from the two members above, so it has to stay declared after them: members are
  // initialised in declaration order.
  base::Bytes auth = tls12_auth_key(key, client_id);
  base::Bytes ticket = [] {
    base::Bytes t(128);
    std::iota(t.begin(), t.end(), std::uint8_t{0});
    return t;
  }();

  base::Bytes hello(std::string_view host) const {
    ClientHelloParts parts{.unix_time = 0x01020304, .random = {}, .ticket = ticket, .host = host};
    std::iota(parts.random.begin(), parts.random.end(), std::uint8_t{0xa0});
    return tls12_client_hello(auth, client_id, parts);
  }
};

TEST(SsrTls12ClientHello, MatchesTheBytesMadeApart) {
  const Fixture f;
  EXPECT_EQ(f.hello(""), hex(kHelloNoName));
  EXPECT_EQ(f.hello("example.com"), hex(kHelloExampleCom));
}

TEST(SsrTls12ClientHello, LengthsAndTheEmptyServerName) {
  const Fixture f;
  for (std::string_view host : {"", "a", "example.com", "x.y.z"}) {
    SCOPED_TRACE(host);
    const base::Bytes h = f.hello(host);
    // 9 is the 5-byte record header plus the 4-byte handshake header. The record's length covers
    // the handshake header too, hence body + 4 there and body alone in the handshake's own length.
    const std::size_t body = h.size() - 9;
    EXPECT_EQ(base::wire::load_be16(base::ConstByteSpan(h).subspan(3, 2)), body + 4);
    // The top byte of the three-byte handshake length; it stays zero because these bodies fit in
    // 16 bits.
    EXPECT_EQ(h[6], 0);
    EXPECT_EQ(base::wire::load_be16(base::ConstByteSpan(h).subspan(7, 2)), body);
  }
  const base::Bytes none = f.hello("");
  // Without a name the server_name extension is still sent: type 0, extension length 5, list
  // length 3, then one entry with type 0 and name length 0. The 5 is the two-byte list length plus
  // the 3 bytes of the list.
  const auto sni = hex("0000 0005 0003 00 0000");
  EXPECT_NE(std::search(none.begin(), none.end(), sni.begin(), sni.end()), none.end());
  // No host name is that long; the lengths would wrap.
  EXPECT_EQ(f.hello(std::string(256, 'a')), none);
  // 255 is the longest name that is written, and each of its bytes adds exactly one to the hello.
  // A name of 256 gives the hello without a name.
  EXPECT_EQ(f.hello(std::string(255, 'a')).size(), none.size() + 255);
}

TEST(SsrTls12ClientHello, ServerNameHostsText) {
  struct Case {
    std::string_view host, param, hosts;
  };
  const Case cases[] = {
      {"1.2.3.4", "", ""}, {"h.com", "", "h.com"}, {"h.com", "a.com,b.com", "a.com,b.com"}, {"h.com", "x9", ""},
      {"::1", "", ""},     {"", "", ""},           {"10.0.0.1", "cdn.net", "cdn.net"}};
  for (const Case& c : cases) EXPECT_EQ(tls12_sni_hosts(c.host, c.param), c.hosts) << c.host << " " << c.param;
}

TEST(SsrTls12ClientFinish, MatchesTheBytesMadeApartWithTheQueueBehind) {
  const Fixture f;
  std::array<std::uint8_t, kFinishRandomLen> random{};
  std::iota(random.begin(), random.end(), std::uint8_t{0x50});
  EXPECT_EQ(tls12_client_finish(f.auth, random, {}), hex(kFinish));
  base::Bytes queued;
  // The queue is handed over already framed, so the Finished is followed by it unchanged: three
  // payload bytes travel as eight.
  tls12_append_record(queued, hex("616263"));
  base::Bytes expected = hex(kFinish);
  const auto record = hex("1703030003 616263");
  expected.insert(expected.end(), record.begin(), record.end());
  EXPECT_EQ(tls12_client_finish(f.auth, random, queued), expected);
}

// A server hello the way a server makes one: its random tagged at 11..33,
// the whole tagged at its end.
base::Bytes server_hello(const base::Bytes& auth, std::size_t size) {
  base::Bytes h(size);
  std::iota(h.begin(), h.end(), std::uint8_t{1});
  // The tag covers the 22 bytes at 11 to 32 and is the front of the 20-byte SHA-1 result, cut to
  // kTagLen. The size has to leave room for it from 33 on.
  const auto random_tag = hmac_sha1(auth, base::ConstByteSpan(h).subspan(11, 22));
  std::copy_n(random_tag.begin(), kTagLen, h.begin() + 33);
  // Computed after the random's tag is in place, because this tag covers everything before itself,
  // that tag included. In the other order the hello would fail its check.
  const auto whole = hmac_sha1(auth, base::ConstByteSpan(h).first(size - kTagLen));
  std::copy_n(whole.begin(), kTagLen, h.end() - kTagLen);
  return h;
}

TEST(SsrTls12ServerHello, Checks) {
  const Fixture f;
  // 76 bytes is the shortest hello accepted. The 75-byte case below carries correct tags as well,
  // so only its length can refuse it.
  EXPECT_TRUE(tls12_check_server_hello(f.auth, server_hello(f.auth, 76)).has_value());
  EXPECT_TRUE(tls12_check_server_hello(f.auth, server_hello(f.auth, 150)).has_value());
  struct Case {
    std::string name;
    base::Bytes hello;
    Tls12Error error;
  };
  // Flips one bit of a good 100-byte hello. At 20 or 33 that breaks both tags, since the final one
  // covers them; at 60 or 99 it breaks the final tag alone.
  const auto flipped = [&](std::size_t at) {
    base::Bytes h = server_hello(f.auth, 100);
    h[at] ^= 1;
    return h;
  };
  const Case cases[] = {
      {"75 bytes", server_hello(f.auth, 75), Tls12Error::TooShort},
      {"nothing", {}, Tls12Error::TooShort},
      {"server random changed", flipped(20), Tls12Error::Hmac},
      {"random tag changed", flipped(33), Tls12Error::Hmac},
      {"body changed", flipped(60), Tls12Error::Hmac},
      {"final tag changed", flipped(99), Tls12Error::Hmac},
      {"another key", server_hello(tls12_auth_key(f.key, base::Bytes(32, 0)), 100), Tls12Error::Hmac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = tls12_check_server_hello(f.auth, c.hello);
    // Stops the test if the hello was accepted, because there is no error to read from a
    // successful result.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.error);
  }
  EXPECT_EQ(tls12_error_text(Tls12Error::TooShort), "tls1.2_ticket_auth too short data");
  EXPECT_EQ(tls12_error_text(Tls12Error::Hmac), "tls1.2_ticket_auth hmac verify failed");
  EXPECT_EQ(tls12_error_text(Tls12Error::Magic), "tls1.2_ticket_auth incorrect magic number");
}

TEST(SsrTls12Deframe, HostileRecords) {
  struct Case {
    std::string name;
    std::string in;  // hex
    std::size_t used;
    std::string plain;  // hex
    bool magic;
  };
  // Only whole records are taken: 5 + 1 and 5 + 2 bytes make 13, and the cut head behind them
  // stays. A lone empty record is not taken until at least one more byte follows it. A wrong type
  // or version is refused from three bytes on, while two bytes are still waited for. Records
  // before a bad one are still delivered and counted.
  const Case cases[] = {
      {"nothing", "", 0, "", false},
      {"lone empty record", "1703030000", 0, "", false},
      {"empty record and a byte", "1703030000 17", 5, "", false},
      {"two records and a head", "1703030001 aa 1703030002 bbcc 17030300", 13, "aabbcc", false},
      {"record cut", "1703030004 aabbcc", 0, "", false},
      {"longest record announced", "170303ffff 00", 0, "", false},
      {"handshake record", "1603030001 aa", 0, "", true},
      {"old version", "1703010001 aa", 0, "", true},
      {"good then bad", "1703030001 aa 1503030002 0000", 6, "aa", true},
      {"bad head alone", "ffffffff ff", 0, "", true},
      {"bad three bytes", "1603 03", 0, "", true},
      {"good then a bad head alone", "1703030001 aa 160303", 6, "aa", true},
      {"two bytes of a head", "1703", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes plain;
    const Deframed d = tls12_deframe(hex(c.in), plain);
    EXPECT_EQ(d.used, c.used);
    EXPECT_EQ(plain, hex(c.plain));
    EXPECT_EQ(d.error.has_value(), c.magic);
    // Opened where they lie: the same payload at the front, the bytes not
    // taken left as they came.
    base::Bytes in_place = hex(c.in);
    // Starts at a value no case expects, so the call has to set it even when it opens nothing;
    // otherwise the range built from it below would run past the buffer.
    std::size_t plain_len = 99;
    const Deframed e = tls12_deframe_in_place(in_place, plain_len);
    EXPECT_EQ(e.used, c.used);
    EXPECT_EQ(e.error.has_value(), c.magic);
    EXPECT_EQ(base::Bytes(in_place.begin(), in_place.begin() + static_cast<std::ptrdiff_t>(plain_len)), hex(c.plain));
    const base::Bytes in = hex(c.in);
    // Moving payloads to the front must not touch anything from used onwards, because those bytes
    // are the start of a record still to be completed.
    EXPECT_EQ(base::Bytes(in_place.begin() + static_cast<std::ptrdiff_t>(e.used), in_place.end()),
              base::Bytes(in.begin() + static_cast<std::ptrdiff_t>(c.used), in.end()));
  }
}

// Many records of every length up to a few hundred bytes, opened where
// they lie, give what opening them apart gives.
TEST(SsrTls12Deframe, InPlaceMatchesApartOverManyRecords) {
  base::Bytes wire;
  base::Bytes payloads;
  // Lengths 0, 7 and so on up to 294 give 43 records. The first is empty and is taken only because
  // others follow it.
  for (std::size_t len = 0; len < 300; len += 7) {
    base::Bytes p(len);
    // Each payload starts at its own length, so records that were swapped or moved to the wrong
    // place do not compare equal.
    for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(len + i);
    tls12_append_record(wire, p);
    payloads.insert(payloads.end(), p.begin(), p.end());
  }
  // The cuts give the whole wire, a last record short of one byte, a point about halfway, and 6
  // bytes: the empty record plus one byte of the next head, which opens to nothing.
  for (const std::size_t cut : {wire.size(), wire.size() - 1, wire.size() / 2, std::size_t{6}}) {
    SCOPED_TRACE(cut);
    base::Bytes apart;
    const Deframed d = tls12_deframe(base::ConstByteSpan(wire).first(cut), apart);
    base::Bytes in_place(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut));
    std::size_t plain_len = 0;
    const Deframed e = tls12_deframe_in_place(in_place, plain_len);
    EXPECT_EQ(e.used, d.used);
    // Drops what lies behind the opened payload: record heads, stale copies and any record not
    // taken.
    in_place.resize(plain_len);
    EXPECT_EQ(in_place, apart);
    // A shorter cut loses at least the last record, so only the whole wire can give back every
    // payload.
    if (cut == wire.size()) EXPECT_EQ(in_place, payloads);
  }
}

}  // namespace
}  // namespace vexa::proto::ssr
