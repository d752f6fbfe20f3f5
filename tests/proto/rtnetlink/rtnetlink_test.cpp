// The rtnetlink codec: messages and attributes written in either byte
// order, the walk over received datagrams with every damaged header it
// refuses, and the two exchanges' reading of replies.
#include "proto/rtnetlink/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.hpp"

namespace vexa::proto::rtnetlink {
namespace {

using testing::hex;
using Bytes = std::vector<std::uint8_t>;

// Running both orders means that one of them differs from the host's own on any machine, so a
// forgotten byte swap shows up.
constexpr ByteOrder kOrders[] = {ByteOrder::Little, ByteOrder::Big};

const char* order_name(ByteOrder o) { return o == ByteOrder::Little ? "little" : "big"; }

// Integers written byte by byte here, apart from the codec's own writer.
void put(Bytes& out, std::uint64_t v, int width, ByteOrder order) {
  for (int i = 0; i < width; ++i) {
    // The shift picks which byte goes out next. For 0x0605 in two bytes, little shifts by 0 then 8
    // and writes 05 06, while big shifts by 8 then 0 and writes 06 05.
    const int shift = order == ByteOrder::Little ? 8 * i : 8 * (width - 1 - i);
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

// A message with a header that may lie about its length.
Bytes raw(ByteOrder order, std::uint32_t len, std::uint16_t type, std::uint32_t seq, const Bytes& body = {}) {
  Bytes out;
  // The header is 16 bytes: length, type, flags, sequence, port id. The length is written as given
  // and is not compared with the body, which lets the rows below declare 0, 12 or 4294967295
  // bytes.
  put(out, len, 4, order);
  put(out, type, 2, order);
  put(out, 0, 2, order);
  put(out, seq, 4, order);
  put(out, 0, 4, order);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes honest(ByteOrder order, std::uint16_t type, std::uint32_t seq, const Bytes& body = {}) {
  // The declared length leaves out the padding, as netlink requires: a body of 3 bytes declares 19
  // and occupies 20. Without the padding, a message joined behind this one would start off its
  // 4-byte boundary.
  Bytes m = raw(order, static_cast<std::uint32_t>(16 + body.size()), type, seq, body);
  while (m.size() % 4 != 0) m.push_back(0);
  return m;
}

Bytes error_body(ByteOrder order, std::int32_t code) {
  Bytes b;
  // The cast keeps the two's complement bits, so -17 goes out as 0xffffffef and must be read back
  // as signed. The request that a real error reply echoes is left out; a test that wants it
  // appends it.
  put(b, static_cast<std::uint32_t>(code), 4, order);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RtnetlinkEncode, MessageAndAttributesInEitherOrder) {
  struct Row {
    ByteOrder order;
    const char* expected;
  };
  // RTM_NEWRULE, flags 0x605, seq 7; fib_rule_hdr with action 1; priority
  // 9000, table 2022, protocol 4 (one byte, padded), iif "tun0".
  const Row rows[] = {
      {ByteOrder::Little,
       "40000000 2000 0506 07000000 00000000"
       "02000000 00000001 00000000"
       "0800 0600 28230000  0800 0f00 e6070000  0500 1500 04000000  0900 0300 74756e30 00000000"},
      {ByteOrder::Big,
       "00000040 0020 0605 00000007 00000000"
       "02000000 00000001 00000000"
       "0008 0006 00002328  0008 000f 000007e6  0005 0015 04000000  0009 0003 74756e30 00000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(order_name(row.order));
    // Fields not set here stay zero in the 12-byte body. As the set ones are single bytes and the
    // flags are zero, the body looks alike in both orders.
    RuleBody rule;
    rule.family = kAfInet;
    rule.action = kFrActToTbl;
    Bytes body = encode_rule_body(rule, row.order);
    // Each attribute's length counts its 4-byte header and value but not the padding: the one-byte
    // protocol declares 5 and takes 8, and "tun0" with its final NUL declares 9 and takes 12. The
    // message comes to 16 + 12 + 8 + 8 + 8 + 12 = 64 bytes, the 0x40 at its front.
    append_attribute_u32(body, kFraPriority, 9000, row.order);
    append_attribute_u32(body, kFraTable, 2022, row.order);
    append_attribute_u8(body, kFraProtocol, kRtprotStatic, row.order);
    append_attribute_text(body, kFraIifname, "tun0", row.order);
    EXPECT_EQ(encode_message(kRtmNewRule, kFlagRequest | kFlagAck | kFlagCreate | kFlagExcl, 7, body, row.order),
              hex(row.expected));
  }
}

TEST(RtnetlinkEncode, BodiesReadBackAsWritten) {
  for (const ByteOrder order : kOrders) {
    SCOPED_TRACE(order_name(order));
    // The flags have four different bytes, so a value read in the wrong order can't compare equal
    // by chance.
    RouteBody route{kAfInet6, 64, 0, 0, 0, kRtprotStatic, kRtScopeUniverse, kRtnUnicast, 0x12345678, {}};
    // Attribute values are kept as raw bytes and are not converted with the rest of the body. The
    // table bytes e6 07 00 00 mean 2022 in little order alone, which is why the lookup below names
    // Little in both passes.
    route.attrs = {{kRtaDst, Bytes(16, 0xfd)}, {kRtaTable, {0xe6, 0x07, 0, 0}}, {kRtaOif, {9, 0, 0, 0}}};
    // A negative index checks that the field stays signed on the way out and back.
    LinkBody link{kAfUnspec, 0x0304, -5, 0x1003, 0xffffffff, {{kIflaIfname, {'e', 't', 'h', '0', 0}}}};
    RuleBody rule{kAfInet, 0, 0, 0, 254, 0, 0, kFrActToTbl, 0, {{kFraPriority, {1, 2, 3, 4}}}};
    const Bytes datagram = concat({honest(order, kRtmNewRoute, 1, encode_route_body(route, order)),
                                   honest(order, kRtmNewLink, 1, encode_link_body(link, order)),
                                   honest(order, kRtmDelRule, 1, encode_rule_body(rule, order))});
    auto messages = parse_datagram(datagram, order);
    ASSERT_TRUE(messages.has_value()) << messages.error().text;
    ASSERT_EQ(messages->size(), 3u);
    // The comparison covers the attributes too, so padding must not end up in a value. Asking the
    // variant for the wrong body type would throw and fail the test.
    EXPECT_EQ(std::get<RouteBody>((*messages)[0].body), route);
    EXPECT_EQ(std::get<LinkBody>((*messages)[1].body), link);
    EXPECT_EQ(std::get<RuleBody>((*messages)[2].body), rule);
    EXPECT_EQ(attribute_u32(route.attrs, kRtaTable, ByteOrder::Little), 2022u);
    EXPECT_EQ(attribute_u32(route.attrs, kRtaDst, order), std::nullopt);  // not four bytes
    // The stored value is five bytes long; the closing NUL is not part of the text returned.
    EXPECT_EQ(attribute_text(link.attrs, kIflaIfname), "eth0");
  }
}

TEST(RtnetlinkWalk, RefusesDamagedDatagramsWithoutAdvancing) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each row builds its
    // datagram anew for the order under test.
    Bytes (*make)(ByteOrder);
    const char* text;  // empty: accepted
  };
  const Row rows[] = {
      {"shorter than a header", [](ByteOrder) { return Bytes(15, 0); },
       "vexa-tun-route: rtnetlink 消息头截断：偏移 0 后仅剩 15 字节"},
      {"header after a message cut short",
       [](ByteOrder o) {
         // The first message is sound and takes 16 bytes, so the refusal has to name offset 16 and
         // the 8 bytes behind it. One bad header refuses the whole datagram, including the
         // messages already walked.
         return concat({honest(o, kNlmsgNoop, 1), Bytes(8, 0)});
       },
       "vexa-tun-route: rtnetlink 消息头截断：偏移 16 后仅剩 8 字节"},
      {"declares 12 bytes", [](ByteOrder o) { return raw(o, 12, kNlmsgNoop, 1); },
       "vexa-tun-route: rtnetlink 消息头长度 12 不足 16 字节（损坏）"},
      {"declares 0 bytes", [](ByteOrder o) { return raw(o, 0, kNlmsgNoop, 1); },
       "vexa-tun-route: rtnetlink 消息头长度 0 不足 16 字节（损坏）"},
      {"declares more than the datagram", [](ByteOrder o) { return raw(o, 40, kNlmsgNoop, 1, Bytes(8, 0)); },
       "vexa-tun-route: rtnetlink 消息声明长度 40 超出剩余字节 24（恶意/损坏头，拒绝推进）"},
      {"declares 4 GiB", [](ByteOrder o) { return raw(o, 0xffffffff, kNlmsgNoop, 1); },
       "vexa-tun-route: rtnetlink 消息声明长度 4294967295 超出剩余字节 16（恶意/损坏头，拒绝推进）"},
      {"last message without its padding", [](ByteOrder o) { return raw(o, 18, kNlmsgNoop, 1, Bytes(2, 0)); }, ""},
      {"unpadded message followed by more bytes",
       [](ByteOrder o) {
         // A length of 18 aligns to 20, but the datagram has 19 bytes, so the next header would
         // start past the end. The row before passes because its message ends exactly where the
         // datagram does, and there the missing padding is tolerated.
         return concat({raw(o, 18, kNlmsgNoop, 1, Bytes(2, 0)), Bytes(1, 0)});
       },
       "vexa-tun-route: rtnetlink 消息对齐长度 20 超出剩余字节 19"},
      {"error body without its code", [](ByteOrder o) { return raw(o, 18, kNlmsgError, 1, Bytes(2, 0)); },
       "vexa-tun-route: 损坏的 rtnetlink 应答: DecodeError { msg: \"error body of 2 bytes, 4 needed\" }"},
      {"route body cut short", [](ByteOrder o) { return honest(o, kRtmNewRoute, 1, Bytes(8, 0)); },
       "vexa-tun-route: 损坏的 rtnetlink 应答: DecodeError { msg: \"route body of 8 bytes, 12 needed\" }"},
      {"attribute declaring 3 bytes",
       [](ByteOrder o) {
         // Twelve zero bytes stand for the fixed route body, so the attribute starts at offset 0
         // of the attribute area. Its declared length of 3 is less than its own 4-byte header, and
         // a walk that accepted such lengths could stop advancing.
         Bytes body(12, 0);
         put(body, 3, 2, o);
         put(body, kRtaDst, 2, o);
         return honest(o, kRtmNewRoute, 1, body);
       },
       "vexa-tun-route: 损坏的 rtnetlink 应答: DecodeError { msg: \"attribute 1 at 0 declares length 3\" }"},
      {"attribute past its message",
       [](ByteOrder o) {
         // The attribute claims 12 bytes while its message has 8 left. The message joined behind
         // it supplies enough further bytes in the datagram, so the refusal shows that the bound
         // is the message's end and not the datagram's.
         Bytes body(12, 0);
         put(body, 12, 2, o);
         put(body, kRtaGateway, 2, o);
         put(body, 0, 4, o);
         return concat({honest(o, kRtmNewRoute, 1, body), honest(o, kNlmsgDone, 1, Bytes(4, 0))});
       },
       "vexa-tun-route: 损坏的 rtnetlink 应答: DecodeError { msg: \"attribute 5 at 0 declares length 12, 8 bytes "
       "left\" }"},
      {"link body cut short", [](ByteOrder o) { return honest(o, kRtmNewLink, 1, Bytes(12, 0)); },
       "vexa-tun-route: 损坏的 rtnetlink 应答: DecodeError { msg: \"link body of 12 bytes, 16 needed\" }"},
      {"unknown type with any body", [](ByteOrder o) { return honest(o, 20 /* RTM_NEWADDR */, 1, Bytes(3, 7)); }, ""},
  };
  for (const ByteOrder order : kOrders) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + order_name(order));
      auto r = parse_datagram(row.make(order), order);
      if (std::string(row.text).empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().text;
      } else {
        ASSERT_FALSE(r.has_value());
        // The whole text is compared, so the offsets and sizes in these messages are part of what
        // is tested.
        EXPECT_EQ(r.error().text, row.text);
      }
    }
  }
}

TEST(RtnetlinkWalk, ReadsErrorRepliesAndTheRequestTheyAnswer) {
  for (const ByteOrder order : kOrders) {
    SCOPED_TRACE(order_name(order));
    // This request declares 44 bytes but consists of its header alone. An echoed request is read
    // for its header, and its length is reported without being checked against the bytes present.
    const Bytes request = raw(order, 44, kRtmNewRoute, 3);
    const Bytes datagram = concat({honest(order, kNlmsgError, 3, concat({error_body(order, -17), request})),
                                   honest(order, kNlmsgError, 4, error_body(order, 0))});
    auto messages = parse_datagram(datagram, order);
    ASSERT_TRUE(messages.has_value()) << messages.error().text;
    ASSERT_EQ(messages->size(), 2u);
    const auto& refused = std::get<ErrorBody>((*messages)[0].body);
    EXPECT_EQ(refused.code, -17);
    ASSERT_TRUE(refused.request.has_value());
    EXPECT_EQ(refused.request->type, kRtmNewRoute);
    EXPECT_EQ(refused.request->len, 44u);
    // Code 0 is an acknowledgement and comes in the same body type as a refusal. With nothing
    // behind the code, the request is absent rather than zeroed.
    EXPECT_EQ(std::get<ErrorBody>((*messages)[1].body), (ErrorBody{0, std::nullopt}));
    EXPECT_EQ((*messages)[1].header.seq, 4u);
  }
}

std::vector<Message> walk(const Bytes& datagram) {
  // The exchange tests fix little order, since they are about sequence numbers and state. A
  // datagram that fails to parse is reported and yields no messages, so the caller's own check
  // still runs.
  auto r = parse_datagram(datagram, ByteOrder::Little);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : std::vector<Message>{};
}

TEST(RtnetlinkExchange, AcknowledgementOfTheRightSequenceDecides) {
  const auto o = ByteOrder::Little;
  const Bytes route = honest(o, kRtmNewRoute, 5, Bytes(12, 0));
  struct Row {
    const char* name;
    Bytes datagram;
    // A row with {} expects the default outcome: nothing in the datagram decided the request. A
    // reply decides it by its sequence number, and the first one that matches wins, so in the
    // first row the later -1 is not looked at.
    AckOutcome expected;
  };
  const Row rows[] = {
      {"ack followed by more",
       concat({honest(o, kNlmsgError, 5, error_body(o, 0)), honest(o, kNlmsgError, 5, error_body(o, -1))}),
       {AckOutcome::Kind::Acked, 0}},
      {"foreign refusal skipped", concat({honest(o, kNlmsgError, 4, error_body(o, -17)), route}), {}},
      {"foreign refusal, then ours",
       concat({honest(o, kNlmsgError, 6, error_body(o, -1)), honest(o, kNlmsgError, 5, error_body(o, -17))}),
       {AckOutcome::Kind::Refused, -17}},
      {"noop, done and route dropped",
       concat({honest(o, kNlmsgNoop, 5), honest(o, kNlmsgDone, 5, Bytes(4, 0)), route}),
       {}},
      {"overrun", honest(o, kNlmsgOverrun, 5), {AckOutcome::Kind::Overrun, 0}},
      {"foreign overrun", honest(o, kNlmsgOverrun, 9), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The request waits under sequence 5. Even a message with that number decides nothing if it is
    // a noop, a done or a route.
    EXPECT_EQ(ack_step(walk(row.datagram), 5), row.expected);
  }
}

TEST(RtnetlinkExchange, DumpCollectsAcrossDatagramsUntilDone) {
  const auto o = ByteOrder::Little;
  // The prefix length serves as a tag that tells the collected routes apart; 99 marks the one with
  // a foreign sequence number.
  auto route = [&](std::uint32_t seq, std::uint8_t dst_len) {
    RouteBody b;
    b.family = kAfInet;
    b.dst_len = dst_len;
    return honest(o, kRtmNewRoute, seq, encode_route_body(b, o));
  };
  DumpCollector dump(2);
  // Neither the foreign route nor the error with code 0 ends the dump: the first is dropped, and
  // the second is no refusal.
  EXPECT_EQ(dump.feed(walk(concat({route(2, 8), route(1, 99), honest(o, kNlmsgError, 2, error_body(o, 0))}))),
            DumpCollector::State::Collecting);
  EXPECT_EQ(dump.feed(walk(concat({honest(o, kNlmsgNoop, 2), route(2, 16)}))), DumpCollector::State::Collecting);
  // Done takes effect in the middle of a datagram, so the route tagged 32 behind it is not
  // collected. That leaves 8, 16 and 24, in order of arrival.
  EXPECT_EQ(dump.feed(walk(concat({route(2, 24), honest(o, kNlmsgDone, 2, Bytes(4, 0)), route(2, 32)}))),
            DumpCollector::State::Done);
  ASSERT_EQ(dump.replies().size(), 3u);
  const std::uint8_t want[] = {8, 16, 24};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<RouteBody>(dump.replies()[i].body).dst_len, want[i]);

  // A dump without results is a success: it ends in Done with an empty list.
  DumpCollector empty(1);
  EXPECT_EQ(empty.feed(walk(honest(o, kNlmsgDone, 1))), DumpCollector::State::Done);
  EXPECT_TRUE(empty.replies().empty());

  DumpCollector refused(1);
  // One route is collected first, so the empty list afterwards shows that a refusal discards
  // partial results.
  refused.feed(walk(route(1, 8)));
  EXPECT_EQ(refused.feed(walk(honest(o, kNlmsgError, 1, error_body(o, -95)))), DumpCollector::State::Refused);
  EXPECT_EQ(refused.code(), -95);
  EXPECT_TRUE(refused.replies().empty());

  DumpCollector overrun(1);
  // An overrun means that messages were lost, so what had been collected is incomplete and is
  // discarded as well.
  overrun.feed(walk(route(1, 8)));
  EXPECT_EQ(overrun.feed(walk(honest(o, kNlmsgOverrun, 1))), DumpCollector::State::Overrun);
  EXPECT_TRUE(overrun.replies().empty());
}

}  // namespace
}  // namespace vexa::proto::rtnetlink
