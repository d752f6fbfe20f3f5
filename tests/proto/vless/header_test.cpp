// The VLESS request header per destination form, the response head check,
// the request addons decoder and the server's request reader, with the
// hostile inputs each must refuse.
#include "proto/vless/header.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/userid/userid.hpp"
#include "support/hex.hpp"

namespace vexa::proto::vless {
namespace {

using testing::hex;

// These bytes and the hex string below spell the same id and must be changed together: the encoder
// is given this one, and the expected wire is built from the other.
const UserId kId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const std::string kIdHex = "00112233445566778899aabbccddeeff";

// A refused target is recorded as a failure and replaced by an empty one, so the table can still
// be built. ASSERT_TRUE cannot be used here because it returns without a value.
RequestTarget target_of(std::string_view host, std::optional<base::IpAddr> ip, std::uint16_t port, bool udp = false,
                        bool mux = false) {
  auto t = make_target(host, ip, port, udp, mux);
  EXPECT_TRUE(t) << host;
  return t.value_or(RequestTarget{});
}

// After version and id, each wire string starts with the addons length (00), then the command, the
// port in big-endian order (443 is 01bb), the address type and the address. Type 01 is IPv4, 02 a
// name behind its length byte, 03 IPv6. For example.com the length byte is 0b, for 11 characters.
TEST(VlessRequest, HeaderPerDestinationForm) {
  struct Row {
    const char* what;
    RequestTarget target;
    std::string payload;
    std::string wire;  // after version and id
  };
  const auto v6 = base::IpAddr::parse("2001:db8::1");
  const Row rows[] = {
      {"tcp to IPv4, empty payload", target_of("", base::IpAddr::v4(192, 0, 2, 1), 443), "", "00 01 01bb 01 c0000201"},
      // A host name wins over a known IP.
      {"tcp to a name", target_of("example.com", base::IpAddr::v4(192, 0, 2, 1), 80), "",
       "00 01 0050 02 0b 6578616d706c652e636f6d"},
      {"tcp to IPv6", target_of("", v6, 53), "", "00 01 0035 03 20010db8000000000000000000000001"},
      // Neither host nor IP: the empty name.
      {"no host, no ip", target_of("", std::nullopt, 7), "", "00 01 0007 02 00"},
      {"udp", target_of("", base::IpAddr::v4(10, 0, 0, 1), 53, true), "", "00 02 0035 01 0a000001"},
      // Mux writes nothing after its command but the payload.
      {"mux", target_of("a.example", std::nullopt, 53, true, true), "hi", "00 03 6869"},
      // Mux needs UDP.
      {"mux on tcp is tcp", target_of("", base::IpAddr::v4(1, 2, 3, 4), 1, false, true), "", "00 01 0001 01 01020304"},
      {"payload follows", target_of("", base::IpAddr::v4(1, 2, 3, 4), 1), "GET", "00 01 0001 01 01020304 474554"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const base::Bytes payload(row.payload.begin(), row.payload.end());
    const auto out = encode_request_header(kId, {}, row.target, payload);
    EXPECT_EQ(out, hex("00 " + kIdHex + row.wire));
  }
  // The 26 bytes a user checks, and a 1000-byte payload adding exactly 1000.
  const auto ipv4 = target_of("", base::IpAddr::v4(192, 0, 2, 1), 443);
  // The sum is version 1, id 16, addons length 1, command 1, port 2, address type 1 and IPv4
  // address 4.
  EXPECT_EQ(encode_request_header(kId, {}, ipv4, {}).size(), 26u);
  EXPECT_EQ(encode_request_header(kId, {}, ipv4, base::Bytes(1000, 7)).size(), 1026u);
}

// Version and id fill offsets 0 to 16, so the addons length sits at 17. It is 0x12, or 18: a field
// tag, a length of 16 and the 16 characters of the flow. The command then follows at 18 + 18 = 36.
TEST(VlessRequest, VisionAddonsSitAtOffset17) {
  const base::Bytes addons = userid::encode_vision_addons();
  const auto out = encode_request_header(kId, addons, target_of("", base::IpAddr::v4(192, 0, 2, 1), 443), {});
  ASSERT_GE(out.size(), 36u);
  EXPECT_EQ(out[17], 0x12);
  EXPECT_EQ(base::Bytes(out.begin() + 18, out.begin() + 36), hex("0a10"
                                                                 "78746c732d727072782d766973696f6e"));
  EXPECT_EQ(out[36], command::kTcp);
}

// The length of a name travels in one byte, so 255 is the longest that can be written. The refusal
// comes when the target is made, and the encoder never sees a longer name.
TEST(VlessRequest, NamesOverTheLengthByteAreRefused) {
  EXPECT_TRUE(make_target(std::string(255, 'a'), std::nullopt, 1, false, false));
  auto t = make_target(std::string(256, 'a'), std::nullopt, 1, false, false);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "fqdn too long");
}

// The head is a version byte, which must be zero, and the addons length, which is returned so the
// caller can skip that many bytes. A single byte gives the same error as a wrong version, so both
// bytes must be there before the call.
TEST(VlessResponse, HeadCheck) {
  EXPECT_EQ(response_addons_len(hex("0000")), 0);
  EXPECT_EQ(response_addons_len(hex("0003")), 3);
  for (const char* bad : {"0100", "ff00", "00"}) {
    auto r = response_addons_len(hex(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unexpected response version") << bad;
  }
}

// A tag byte holds the field number above its low three bits and the wire type in them: 0a is
// field 1, the flow, and 12 is field 2, the seed, both of type 2 with a length. Types 3, 4, 6 and
// 7 are refused, and the error carries the whole tag, so 1b (field 3, type 3) reports 0x1b and not
// 3.
TEST(VlessAddons, DecodeTable) {
  using Kind = AddonsError::Kind;
  struct Row {
    const char* in;
    std::optional<VlessAddons> out;
    // Rows that expect a decoded value leave this at its default, and it is not looked at for
    // them.
    AddonsError error = {};
  };
  const Row rows[] = {
      {"", VlessAddons{}},
      {"0a10 78746c732d727072782d766973696f6e", VlessAddons{.flow = "xtls-rprx-vision", .seed = {}}},
      {"12 02 0102", VlessAddons{.flow = "", .seed = {1, 2}}},
      // Unknown fields of every skippable wire type, then a later flow
      // replacing the earlier one.
      {"18 96 01  21 0102030405060708  2d 01020304  22 01 ff  0a 01 61  0a 01 62",
       VlessAddons{.flow = "b", .seed = {}}},
      // Invalid UTF-8 in the flow is replaced, not refused.
      {"0a 01 ff", VlessAddons{.flow = "\xef\xbf\xbd", .seed = {}}},
      {"1b", std::nullopt, {Kind::BadWireType, 0x1b}},
      {"0c", std::nullopt, {Kind::BadWireType, 0x0c}},
      {"0e", std::nullopt, {Kind::BadWireType, 0x0e}},
      {"0f", std::nullopt, {Kind::BadWireType, 0x0f}},
      {"0a 05 61", std::nullopt, {Kind::Truncated, 0}},
      {"0a", std::nullopt, {Kind::Truncated, 0}},
      {"80", std::nullopt, {Kind::Truncated, 0}},
      {"09 0102", std::nullopt, {Kind::Truncated, 0}},
      {"0d 01", std::nullopt, {Kind::Truncated, 0}},
      // A length that would wrap a size: checked without overflow.
      {"0a ffffffffffffffffff01", std::nullopt, {Kind::Truncated, 0}},
      // A varint whose tenth byte carries more than the 64th bit.
      {"08 ffffffffffffffffff02", std::nullopt, {Kind::Truncated, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = decode_addons(hex(row.in));
    if (row.out) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *row.out);
    } else {
      ASSERT_FALSE(got);
      // Kind and value are compared together, so a truncated input must also report the value 0.
      EXPECT_EQ(got.error(), row.error);
    }
  }
  EXPECT_EQ((AddonsError{Kind::BadWireType, 27}).to_string(), "BadWireType(27)");
}

TEST(VlessAddons, VarintLimits) {
  // Nine bytes of ff carry 63 bits and the tenth adds the last one, which gives the largest 64-bit
  // value. The second result is the position after the varint.
  auto max = read_varint(hex("ffffffffffffffffff01"), 0);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->first, ~std::uint64_t{0});
  EXPECT_EQ(max->second, 10u);
  // Reading starts at index 1: 96 gives 22, and 01 adds 128, making 150. The position returned is
  // 3, counted from the start of the input and not from where reading began.
  auto at = read_varint(hex("00 9601"), 1);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->first, 150u);
  EXPECT_EQ(at->second, 3u);
}

// Encoder and decoder are checked against each other for each address form and for mux, with
// addons present so that their length has to be honoured to find the command.
TEST(VlessServerRequest, ReadsWhatTheClientWrites) {
  const base::Bytes addons = userid::encode_vision_addons();
  const RequestTarget targets[] = {
      target_of("", base::IpAddr::v4(192, 0, 2, 1), 443),
      target_of("example.com", std::nullopt, 80),
      target_of("", base::IpAddr::parse("2001:db8::1"), 53, true),
      target_of("", base::IpAddr::v4(1, 1, 1, 1), 53, true, true),
  };
  for (const RequestTarget& t : targets) {
    const base::Bytes wire = encode_request_header(kId, addons, t, hex("abcd"));
    // Every cut before the end of the header asks for more.
    auto whole = decode_request(wire);
    ASSERT_TRUE(whole);
    const auto& req = std::get<Request>(*whole);
    // A header may arrive in any number of reads, so a prefix must ask for more and never be taken
    // for a bad or a complete request. This includes the empty prefix.
    for (std::size_t cut = 0; cut < req.used; ++cut) {
      auto part = decode_request(base::ConstByteSpan(wire).first(cut));
      ASSERT_TRUE(part) << cut;
      EXPECT_TRUE(std::holds_alternative<NeedMore>(*part)) << cut;
    }
    EXPECT_EQ(req.id, kId);
    EXPECT_EQ(req.addons, addons);
    // The two payload bytes behind the header are not counted as used; the caller finds them at
    // this offset.
    EXPECT_EQ(req.used, wire.size() - 2);
    // A mux request carries neither port nor address, so the target cannot come back equal to the
    // one sent. Just the command and the flag can be compared.
    if (t.mux) {
      EXPECT_EQ(req.command, command::kMux);
      EXPECT_TRUE(req.target.mux);
    } else {
      EXPECT_EQ(req.target, t);
    }
  }
}

TEST(VlessServerRequest, HostileHeaders) {
  // A valid start of 18 bytes: version, id and an addons length of zero. What a row adds therefore
  // begins at the command.
  const std::string head = "00" + kIdHex + "00";
  struct Row {
    std::string in;
    const char* error;
  };
  // The command rows end right at the command byte and still fail, so a bad command is refused at
  // once instead of waiting for a port. The address type is likewise refused for UDP as for TCP.
  const Row rows[] = {
      {"01" + kIdHex + "00 01 0050 01 01020304", "unknown vless version: 1"},
      {head + "04", "unknown vless command: 4"},
      {head + "00", "unknown vless command: 0"},
      {head + "01 0050 04 01020304", "unknown vless address type: 4"},
      {head + "02 0050 00", "unknown vless address type: 0"},
  };
  for (const Row& row : rows) {
    auto got = decode_request(hex(row.in));
    ASSERT_FALSE(got) << row.in;
    EXPECT_EQ(got.error().message(), row.error);
  }
  // An addons length past the input, and a name length past it, wait.
  for (const std::string& partial : {"00" + kIdHex + "ff 00", head + "01 0050 02 ff 61"}) {
    // In the first input ff promises 255 addons bytes and one follows; in the second it promises a
    // 255-byte name and one character follows. Neither length may lead to a read past the input.
    auto got = decode_request(hex(partial));
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<NeedMore>(*got)) << partial;
  }
}

}  // namespace
}  // namespace vexa::proto::vless
