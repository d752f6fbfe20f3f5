/*
 * Checks the DNS wire codec in both directions: hand-written bytes are decoded and their fields
 * checked, and messages built in code are encoded and, in most cases, read back. Malformed input
 * is judged by the kind of error it gives. The remaining tests cover the text form of names, the
 * client subnet option, the making of replies and the size limit. Compression pointers count from
 * the start of the message and the header is 12 bytes long, so c00c in the hex strings points at
 * the first name after the header.
 */
#include "dns/message.hpp"

#include "dns/client.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::dns {
namespace {

using vexa::testing::hex;

// dig a.test +norec style query with an OPT of payload 1232 and a cookie.
const Bytes kQuery =
    hex("1234 0120 0001 0000 0000 0001"
        "01 61 04 74 65 73 74 00 0001 0001"
        "00 0029 04d0 00000000 000c 000a 0008 0102030405060708");

// The flags word 0120 sets rd (0100) and ad (0020), and the OPT class field 04d0 is the payload
// size 1232. Encoding the decoded message must give back the same bytes, OPT included.
TEST(DnsMessage, DecodesAQueryWithEdns) {
  const auto m = decode_message(kQuery);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->header.id, 0x1234);
  EXPECT_FALSE(m->header.qr);
  EXPECT_TRUE(m->header.rd);
  EXPECT_TRUE(m->header.ad);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (Question{"a.test.", rr::kA, rr::kClassIN}));
  const auto edns = find_edns(*m);
  ASSERT_TRUE(edns);
  EXPECT_EQ(edns->udp_size, 1232);
  ASSERT_EQ(edns->options.size(), 1u);
  EXPECT_EQ(edns->options[0].code, 10);
  EXPECT_EQ(edns->options[0].data.size(), 8u);
  const auto again = encode_message(*m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kQuery);
}

TEST(DnsMessage, ResponseRoundTripsAndCompressesOwnerNames) {
  Message m;
  m.header = {.id = 7, .qr = true, .opcode = 0, .aa = true, .rd = true, .ra = true, .rcode = rcode::kNoError};
  m.questions.push_back({"www.a.test.", rr::kA, rr::kClassIN});
  m.answers.push_back(*make_cname("www.a.test.", 60, "a.test."));
  m.answers.push_back(make_a("a.test.", 300, base::IpAddr::v4(192, 0, 2, 1)));
  m.answers.push_back(make_aaaa("a.test.", 300, *base::IpAddr::parse("2001:db8::1")));
  // Record rdata is kept in wire form, so the name server's name is encoded before it is stored.
  m.authority.push_back({"test.", rr::kNS, rr::kClassIN, 3600, *name_to_wire("ns.test.")});
  Edns e;
  e.udp_size = 4096;
  e.dnssec_ok = true;
  set_edns(m, e);

  const auto wire = encode_message(m);
  ASSERT_TRUE(wire);
  // The first answer's owner points at the question name (offset 12).
  const std::size_t first_answer = 12 + 12 + 4;
  // The question name takes 4 bytes for www, 2 for a, 5 for test and 1 for the root, 12 in all.
  // Type and class add 4, so the first answer starts at 28. There c0 0c is a pointer to offset 12.
  EXPECT_EQ((*wire)[first_answer], 0xC0);
  EXPECT_EQ((*wire)[first_answer + 1], 12);
  const auto back = decode_message(*wire);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(record_target(back->answers[0]), "a.test.");
  EXPECT_EQ(record_ip(back->answers[1]), base::IpAddr::v4(192, 0, 2, 1));
  EXPECT_EQ(record_ip(back->answers[2])->to_string(), "2001:db8::1");
  EXPECT_TRUE(find_edns(*back)->dnssec_ok);
}

// Names inside the rdata of the classic types come back expanded, so a
// record can be moved into another message and still mean the same.
TEST(DnsMessage, ExpandsCompressedNamesInsideRdata) {
  // The label "a" sits at 12 and "test" at 14, so c00e names test. on its own. The MX rdata is 7
  // bytes: 2 of preference, 3 for "mx" and a 2-byte pointer.
  const Bytes wire =
      hex("0001 8180 0001 0002 0000 0000"
          "01 61 04 74 65 73 74 00 000f 0001"              // a.test MX (question at 12)
          "c00c 000f 0001 0000003c 0007 000a 026d78 c00e"  // MX 10 mx.test (pointer to "test")
          "c00c 0005 0001 0000003c 0002 c00c");            // CNAME a.test
  const auto m = decode_message(wire);
  ASSERT_TRUE(m) << m.error().message();
  // With the pointer replaced by the labels it stood for, 7 bytes become 11.
  EXPECT_EQ(m->answers[0].rdata, hex("000a 02 6d78 04 74657374 00"));
  EXPECT_EQ(record_target(m->answers[1]), "a.test.");
  // Compares messages, not bytes, so the encoder is free to compress differently from the input.
  const auto again = decode_message(*encode_message(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

struct BadWire {
  const char* what;
  std::string_view wire;
  CodecErrorKind kind;
};

TEST(DnsMessage, RejectsMalformedWire) {
  // The loop case shows that pointing backwards is not enough: label "a" at 12 is followed at 14
  // by a pointer to 12, back into the same name. 0x41 has the top bits 01, which mark neither a
  // plain label nor a pointer. In the last CNAME row the rdata length is 2, so the closing zero
  // byte lies outside the rdata and must not be borrowed.
  const BadWire cases[] = {
      {"short header", "1234 0100 0001 0000 00", CodecErrorKind::ShortHeader},
      {"counts beyond the bytes", "1234 0100 ffff ffff ffff ffff 00 0001 0001", CodecErrorKind::Truncated},
      {"pointer to itself", "1234 0100 0001 0000 0000 0000 c00c 0001 0001", CodecErrorKind::BadPointer},
      {"pointer forwards", "1234 0100 0001 0000 0000 0000 c00e 0001 0001 00", CodecErrorKind::BadPointer},
      {"pointer loop through an earlier name", "1234 0100 0002 0000 0000 0000 01 61 c00c 0001 0001 c00c 0001 0001",
       CodecErrorKind::BadPointer},
      {"reserved label type", "1234 0100 0001 0000 0000 0000 41 61 00 0001 0001", CodecErrorKind::BadLabel},
      {"label past the end", "1234 0100 0001 0000 0000 0000 05 61 62", CodecErrorKind::Truncated},
      {"question without type", "1234 0100 0001 0000 0000 0000 00 00", CodecErrorKind::Truncated},
      {"rdata past the end", "1234 8100 0000 0001 0000 0000 00 0001 0001 00000001 0004 0102",
       CodecErrorKind::Truncated},
      {"MX rdata too short", "1234 8100 0000 0001 0000 0000 00 000f 0001 00000001 0001 00", CodecErrorKind::BadRdata},
      {"CNAME with bytes after its name", "1234 8100 0000 0001 0000 0000 00 0005 0001 00000001 0002 0000",
       CodecErrorKind::BadRdata},
      {"CNAME name running out of its rdata", "1234 8100 0000 0001 0000 0000 00 0005 0001 00000001 0002 0161 00",
       CodecErrorKind::BadRdata},
      {"trailing bytes", "1234 0100 0000 0000 0000 0000 ff", CodecErrorKind::TrailingBytes},
  };
  for (const auto& c : cases) {
    const auto m = decode_message(hex(c.wire));
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().kind(), c.kind) << c.what << ": " << m.error().message();
  }
}

TEST(DnsMessage, RejectsNamesOverTheWireLimit) {
  // 128 one-byte labels: 257 bytes in wire form.
  Bytes wire = hex("1234 0100 0001 0000 0000 0000");
  // Each label is valid by itself, so the total length, above the limit of 255, is the one thing
  // wrong with the name.
  for (int i = 0; i < 128; ++i) {
    wire.push_back(1);
    wire.push_back('x');
  }
  wire.push_back(0);
  for (const auto b : hex("0001 0001")) wire.push_back(b);
  const auto m = decode_message(wire);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), CodecErrorKind::NameTooLong);
  // Clients hand codec errors on boxed, text unchanged.
  EXPECT_EQ(box_error(m.error())->message(), m.error().message());
}

// The canonical form ends in a dot and keeps the case. An escape is three decimal digits up to
// 255: \097 becomes a plain "a", while \032, a space, stays escaped. Empty text means the root,
// but an empty label inside or at the front of a name is refused.
TEST(DnsMessage, NameTextForms) {
  struct Case {
    std::string_view text;
    std::optional<std::string> canonical;  // none: rejected
  };
  // 63 bytes is the longest label allowed, so the pair tests both sides of the limit.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  const Case cases[] = {
      {"a.test", "a.test."},
      {"A.Test.", "A.Test."},
      {"", "."},
      {".", "."},
      {"a\\.b.test", "a\\.b.test."},
      {"a\\032b", "a\\032b."},
      {"\\097", "a."},
      {"a\\\\b", "a\\\\b."},
      {label63, label63 + "."},
      {label64, std::nullopt},
      {"a..test", std::nullopt},
      {".a", std::nullopt},
      {"a\\", std::nullopt},
      {"a\\25", std::nullopt},
      {"a\\256", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = canonical_name(c.text);
    if (c.canonical) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.canonical) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  // Comparison ignores case and a missing final dot. An escaped dot belongs to its label, so "a\."
  // is a two-byte label and differs from "a".
  EXPECT_TRUE(names_equal("A.TEST.", "a.test"));
  EXPECT_FALSE(names_equal("a.test.", "b.test."));
  EXPECT_FALSE(names_equal("a\\.", "a"));
}

TEST(DnsMessage, ClientSubnetOption) {
  Message m;
  m.questions.push_back({"a.test.", rr::kA, rr::kClassIN});
  Edns e;
  // The last byte, 77, lies outside the /24 prefix, so it must not reach the wire.
  e.options.push_back(encode_client_subnet({base::IpAddr::v4(1, 2, 3, 77), 24, 0}));
  set_edns(m, e);
  const auto wire = encode_message(m);
  ASSERT_TRUE(wire);
  // After the root name and type 41 come payload size 512, a zero TTL field and 11 bytes of rdata:
  // option code 8, length 7, family 1, prefix 24, scope 0 and three address bytes.
  const Bytes tail = hex("00 0029 0200 00000000 000b 0008 0007 0001 18 00 010203");
  ASSERT_GE(wire->size(), tail.size());
  // Matching against the end of the message also checks that the OPT is the last record.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), wire->end() - static_cast<std::ptrdiff_t>(tail.size())));

  const auto back = decode_client_subnet(find_edns(*decode_message(*wire))->options[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ClientSubnet{base::IpAddr::v4(1, 2, 3, 0), 24, 0}));
  const auto v6 = encode_client_subnet({*base::IpAddr::parse("2001:db8:ffff::"), 36, 0});
  // A /36 needs five bytes, and four bits of the fifth count, so ff is masked to f0.
  EXPECT_EQ(v6.data, hex("0002 24 00 20010db8f0"));
  EXPECT_FALSE(decode_client_subnet({kEdnsClientSubnet, hex("0001 18 00 0102")}));        // address shorter than prefix
  EXPECT_FALSE(decode_client_subnet({kEdnsClientSubnet, hex("0001 21 00 0102030405")}));  // /33 for IPv4
}

TEST(DnsMessage, ReplyCopiesOnlyTheQuestion) {
  auto q = *decode_message(kQuery);
  // Set here because the query has it clear; otherwise the check below could not tell a copied
  // flag from a default.
  q.header.cd = true;
  const auto r = make_reply(q, rcode::kNxDomain);
  EXPECT_EQ(r.header.id, 0x1234);
  EXPECT_TRUE(r.header.qr);
  EXPECT_TRUE(r.header.rd);
  EXPECT_TRUE(r.header.cd);
  // The query had ad set, yet the reply must not carry it over. The query's OPT is dropped as
  // well.
  EXPECT_FALSE(r.header.ad);
  EXPECT_EQ(r.header.rcode, rcode::kNxDomain);
  EXPECT_EQ(r.questions, q.questions);
  EXPECT_TRUE(r.additional.empty());
}

// One record of 60000 bytes fits in a message and two do not, since a DNS message is limited to
// 65535 bytes.
TEST(DnsMessage, EncodeRefusesOversizedMessages) {
  Message m;
  Record big{"a.", 99, rr::kClassIN, 0, Bytes(60000, 0)};
  m.answers.push_back(big);
  EXPECT_TRUE(encode_message(m));
  m.answers.push_back(big);
  const auto r = encode_message(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecErrorKind::TooLarge);
}

}  // namespace
}  // namespace vexa::dns
