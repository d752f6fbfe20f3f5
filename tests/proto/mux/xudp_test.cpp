// The Mux.Cool frame and XUDP: addresses in port-first form, datagrams as
// frames, the client's frame reader, and the server's header block.
#include <gtest/gtest.h>

#include "proto/muxcool/frame.hpp"
#include "proto/muxcool/xudp.hpp"
#include "support/hex.hpp"

namespace vexa::proto {
namespace {

using testing::hex;
using xudp::XudpError;
using Kind = XudpError::Kind;

TEST(Xudp, AddressesBothWays) {
  // SOCKS5 form and port-first form of the same address.
  struct Row {
    const char* socks;
    const char* port_first;
  };
  // Besides moving the port to the front, the two forms number the address types differently:
  // SOCKS5 uses 1, 3 and 4 for IPv4, name and IPv6, the port-first form 1, 2 and 3.
  const Row rows[] = {
      {"01 7f000001 0035", "0035 01 7f000001"},
      {"03 03 616263 01bb", "01bb 02 03 616263"},
      {"04 00000000000000000000000000000001 0035", "0035 03 00000000000000000000000000000001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.socks);
    EXPECT_EQ(xudp::encode_addr(hex(row.socks)), hex(row.port_first));
    auto back = xudp::decode_addr(hex(row.port_first));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->socks, hex(row.socks));
    EXPECT_EQ(back->used, hex(row.port_first).size());
  }
}

TEST(Xudp, DecodeAddrTurnsLiteralsIntoAddressesAndKnowsNoAddress) {
  struct Row {
    const char* port_first;
    // Empty where the bytes parse but name no address, which is a success and not an error.
    std::optional<const char*> socks;
    std::size_t used;
  };
  // A name that spells an IP address comes back as that address, and an IPv4-mapped IPv6 address
  // comes back as IPv4. Type ff and an empty name give no address but still report the bytes they
  // took, 3 and 4, so a caller can step over them. used counts the input form: 2 port bytes, type,
  // length and 7 characters make 11.
  const Row rows[] = {
      {"0050 02 07 312e322e332e34", "01 01020304 0050", 11},                // "1.2.3.4"
      {"0050 02 0e 3a3a666666663a312e322e332e34", "01 01020304 0050", 18},  // "::ffff:1.2.3.4"
      {"0035 03 00000000000000000000ffff01020304", "01 01020304 0035", 19},
      {"0050 ff", std::nullopt, 3},
      {"0050 02 00", std::nullopt, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port_first);
    auto got = xudp::decode_addr(hex(row.port_first));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->used, row.used);
    if (row.socks) EXPECT_EQ(got->socks, hex(*row.socks));
    else EXPECT_FALSE(got->socks);
  }
}

TEST(Xudp, AddressCodecRefusals) {
  struct Row {
    const char* bytes;
    // Picks the direction: true feeds the bytes to encode_addr as SOCKS5 form, false to
    // decode_addr as port-first form.
    bool encode;
    XudpError error;
  };
  // Truncated input is an error here, not a request for more bytes. An unknown type is reported
  // with its value even when nothing follows it.
  const Row rows[] = {
      {"", true, {Kind::Short}},
      {"01 7f0000", true, {Kind::Short}},
      {"03", true, {Kind::Short}},
      {"03 05 6162", true, {Kind::Short}},
      {"05 00", true, {Kind::BadFamily, 5}},
      {"0050", false, {Kind::Short}},
      {"0050 01 7f", false, {Kind::Short}},
      {"0050 02", false, {Kind::Short}},
      {"0050 02 04 6162", false, {Kind::Short}},
      {"0050 03 0000", false, {Kind::Short}},
      {"0050 05", false, {Kind::BadFamily, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    if (row.encode) EXPECT_EQ(xudp::encode_addr(hex(row.bytes)).error(), row.error);
    else EXPECT_EQ(xudp::decode_addr(hex(row.bytes)).error(), row.error);
  }
  // The byte is printed only for kinds that carry one; PayloadTooLarge stands alone.
  EXPECT_EQ((XudpError{Kind::BadFamily, 5}).to_string(), "BadFamily(5)");
  EXPECT_EQ((XudpError{Kind::BadFrameStatus, 9}).to_string(), "BadFrameStatus(9)");
  EXPECT_EQ((XudpError{Kind::PayloadTooLarge}).to_string(), "PayloadTooLarge");
}

TEST(Xudp, EncodePacketFirstWithAndWithoutGlobalIdThenKeep) {
  const auto dest = hex("01 7f000001 0035");
  const auto aa = hex("aa");
  const xudp::GlobalId zero{};
  const xudp::GlobalId id{1, 2, 3, 4, 5, 6, 7, 8};
  // The leading length counts what lies between itself and the data length: id 2, status 1, option
  // 1, network 1, port 2, type 1 and IPv4 4, together 12 or 000c. An all-zero global id is left
  // out, while any other adds 8 bytes, as 0014 shows below.
  EXPECT_EQ(xudp::encode_packet(dest, aa, true, zero), hex("000c 0000 01 01 02 0035 01 7f000001 0001 aa"));
  EXPECT_EQ(xudp::encode_packet(dest, aa, true, id),
            hex("0014 0000 01 01 02 0035 01 7f000001 0102030405060708 0001 aa"));
  // Later packets have status 02 and leave the global id out even when one is passed.
  EXPECT_EQ(xudp::encode_packet(dest, aa, false, id), hex("000c 0000 02 01 02 0035 01 7f000001 0001 aa"));

  const base::Bytes largest(65535, 0x55);
  auto framed = xudp::encode_packet(dest, largest, false, zero);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->size(), 12 + 4 + largest.size());  // L + 4 + D
  // The data length field has two bytes, so 65536 is refused rather than cut or wrapped.
  EXPECT_EQ(xudp::encode_packet(dest, base::Bytes(65536), false, zero).error(), XudpError{Kind::PayloadTooLarge});
  EXPECT_EQ(xudp::encode_packet(hex("09"), aa, false, zero).error(), (XudpError{Kind::BadFamily, 9}));
}

TEST(Xudp, DecodeFrameOutcomes) {
  using xudp::Frame;
  // The alternative for an incomplete frame has no used member. The requires test lets one visitor
  // cover it too, as 0 bytes.
  auto used_of = [](const Frame& f) -> std::size_t {
    return std::visit(
        [](const auto& v) -> std::size_t {
          if constexpr (requires { v.used; }) return v.used;
          else return 0;
        },
        f);
  };
  struct Row {
    const char* bytes;
    std::size_t index;  // the variant's alternative
    std::size_t used;
  };
  // Index 0 asks for more bytes, 1 is data, 2 KeepAlive, 3 End and 4 an error frame. A data frame
  // takes 2 + L + 2 + D bytes: with L = 12 and D = 1 that is 17. The error row takes only L + 2 =
  // 6, so the length and data behind it are not counted.
  const Row rows[] = {
      {"0004 0000 04", 0, 0},             // 5 bytes
      {"0004 0000 04 00", 2, 6},          // KeepAlive, no data
      {"0004 0000 02 01 0002 ab", 0, 0},  // a data byte missing
      {"0004 0000 02 01 0002", 0, 0},
      {"0004 0000 02 01 00", 0, 0},       // length cut
      {"0004 0000 03 00", 3, 6},          // End
      {"0006 0000 03 01 0001", 3, 8},     // End takes L + 2
      {"0010 0000 03 00", 3, 6},          // ... at most what is there
      {"0004 0000 02 03 0001 aa", 4, 6},  // error flag wins
      {"000c 0000 02 01 02 0035 01 7f000001 0001 aa", 1, 17},
      {"000c 0000 02 01 02 0035 01 7f0000", 0, 0},  // header cut
      {"0004 0000 02 01 0000", 1, 8},               // empty datagram
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    auto got = xudp::decode_frame(hex(row.bytes));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->index(), row.index);
    EXPECT_EQ(used_of(*got), row.used);
  }
  auto data = xudp::decode_frame(hex("000c 0000 02 01 02 0035 01 7f000001 0001 aa"));
  ASSERT_TRUE(data);
  const auto& d = std::get<xudp::Data>(*data);
  EXPECT_EQ(d.payload, hex("aa"));
  // The address comes back in SOCKS5 form, port last, although the frame has it port first.
  EXPECT_EQ(d.addr, hex("01 7f000001 0035"));

  // This reader takes no new sessions: status 1 has an error kind of its own, while 0 and 9 are
  // reported as bad with their value.
  EXPECT_EQ(xudp::decode_frame(hex("0004 0000 01 00")).error(), XudpError{Kind::UnexpectedNew});
  EXPECT_EQ(xudp::decode_frame(hex("0004 0000 09 00")).error(), (XudpError{Kind::BadFrameStatus, 9}));
  EXPECT_EQ(xudp::decode_frame(hex("0004 0000 00 00")).error(), (XudpError{Kind::BadFrameStatus, 0}));
  // L must cover at least id, status and option, 4 bytes. An L of 3 can never become valid, so it
  // is an error and not a wait for more.
  EXPECT_EQ(xudp::decode_frame(hex("0003 0000 02 00")).error(), XudpError{Kind::Short});
  EXPECT_EQ(xudp::decode_frame(hex("0008 0000 02 01 02 0035 07")).error(), (XudpError{Kind::BadFamily, 7}));
}

TEST(MuxCoolFrame, ServerHeaderBlockAndFramesBack) {
  // 00 04 00 05 02 01 00 03 'ABC': a Keep of 3 data bytes on id 5.
  auto keep = muxcool::decode_header_block(hex("0005 02 01"));
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->session_id, 5);
  EXPECT_EQ(keep->status, 2);
  EXPECT_TRUE(keep->has_data());
  EXPECT_FALSE(keep->network);

  // Option 00 means no data. The name returns in SOCKS5 form, and the eight bytes behind the
  // address do not make the block fail.
  auto fresh = muxcool::decode_header_block(hex("0007 01 00 01 01bb 02 03 616263 0102030405060708"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->network, 1);
  EXPECT_EQ(fresh->addr, hex("03 03 616263 01bb"));
  EXPECT_FALSE(fresh->has_data());

  // Three bytes are too few for id, status and option, and in the next block 9 is no known address
  // type.
  EXPECT_FALSE(muxcool::decode_header_block(hex("0007 01")));
  EXPECT_FALSE(muxcool::decode_header_block(hex("0007 01 00 01 0050 09")));

  // The flag sets option bit 1, the error mark, and leaves the data bit clear: an End frame is
  // always these 6 bytes.
  EXPECT_EQ(muxcool::end_frame(7, true), hex("0004 0007 03 02"));
  EXPECT_EQ(muxcool::end_frame(7, false), hex("0004 0007 03 00"));
  // Only the 8 bytes ahead of the payload are written, into a buffer the caller has sized. ffff is
  // the largest length the last field can hold.
  base::Bytes head(muxcool::kKeepHeaderLen);
  muxcool::encode_keep_header(head, 9, 65535);
  EXPECT_EQ(head, hex("0004 0009 02 01 ffff"));
  EXPECT_EQ(muxcool::udp_keep_frame(9, hex("01 7f000001 0035"), hex("aa")),
            hex("000c 0009 02 01 02 0035 01 7f000001 0001 aa"));
  // With an empty address the network and address fields are left out, so L falls from 12 to 4 and
  // the data length follows the option directly.
  EXPECT_EQ(muxcool::udp_keep_frame(9, hex(""), hex("aa")), hex("0004 0009 02 01 0001 aa"));
}

}  // namespace
}  // namespace vexa::proto
