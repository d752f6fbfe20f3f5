/*
 * Tests reading, writing and use of the GeoIP and GeoSite lists. Small helpers build protobuf
 * bytes by hand, so the decoders are fed malformed input that an encoder would not produce, and
 * are checked apart from the encoders. Decoded records are then turned into an address set, and in
 * the last test the encoders' output goes back through the decoders and, where installed, through
 * protoc.
 */
#include "geodata/dat.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/process.hpp"

namespace vexa::geodata {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Emits seven bits a byte, lowest first, with bit 7 set while more follow; the cast drops the
// higher bits. 300 gives 0xAC 0x02, and 0 still gives one byte.
Bytes varint(std::uint64_t v) {
  Bytes out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Field 1 with wire type 2 gives 1 << 3 | 2 = 0x0A, the byte that the raw cases below start with.
// Nothing is checked, so field 0 and unsupported wire types can be built too.
Bytes key(std::uint64_t field, unsigned wire) { return varint(field << 3 | wire); }
// The length is taken from the finished body, so nested calls give nested messages with correct
// lengths. Cases that need a wrong length write their bytes out instead.
Bytes ld(std::uint64_t field, const Bytes& body) { return cat({key(field, 2), varint(body.size()), body}); }
using testing::bytes_of;
Bytes num(std::uint64_t field, std::uint64_t v) { return cat({key(field, 0), varint(v)}); }

// A GeoIP.dat with one record of the code holding `cidr_body`.
Bytes geoip_file(std::string_view code, const Bytes& cidr_body) {
  // `cidr_body` is the bare fields of one network record; its key and length are added here. The
  // inner field 1 is the code, the outer one the list entry.
  return ld(1, cat({ld(1, bytes_of(code)), ld(2, cidr_body)}));
}
Bytes geosite_file(std::string_view code, const Bytes& domain_body) {
  return ld(1, cat({ld(1, bytes_of(code)), ld(2, domain_body)}));
}

// Folds success into "ok" so that one column of the case table can hold either outcome. The
// decoded records are not looked at.
std::string geoip_error(const Bytes& file) {
  auto t = decode_geoip_list(file);
  return t ? "ok" : t.error();
}

TEST(DatDecode, MalformedBytesEndInTheirMessage) {
  // Nine bytes with the continuation bit carry 63 zero bits, and the tenth puts its 1 at bit 63:
  // the longest varint a 64-bit value needs.
  const Bytes ten_ok = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  Bytes ten_bad = ten_ok;
  // The tenth byte now asks for an eleventh. The input ends here as well, yet the overflow is to
  // be reported, not a truncation.
  ten_bad.back() = 0x81;
  const struct {
    const char* name;
    Bytes file;
    const char* result;
  } cases[] = {
      {"empty file", {}, "ok"},
      {"varint cut in the key", {0x80}, "varint truncated"},
      {"key without a value", key(1, 0), "varint truncated"},
      {"length past the end", {0x0A, 0x05, 'a'}, "length-delimited exceeds buffer"},
      {"fixed64 past the end", cat({key(9, 1), {1, 2, 3}}), "fixed-width field exceeds buffer"},
      {"fixed32 skipped", cat({key(9, 5), {1, 2, 3, 4}}), "ok"},
      {"fixed32 past the end", cat({key(9, 5), {1, 2, 3}}), "fixed-width field exceeds buffer"},
      {"group in an unknown field", cat({key(9, 3)}), "unsupported wire type 3"},
      {"wire type 7", cat({key(9, 7)}), "unsupported wire type 7"},
      {"field 0 at the top", cat({key(0, 0), varint(1)}), "field number 0"},
      {"field 0 in a network record", geoip_file("cn", num(0, 1)), "field number 0"},
      {"ten-byte varint with bit 63", cat({key(9, 0), ten_ok}), "ok"},
      {"eleventh varint byte", cat({key(9, 0), ten_bad}), "varint overflow (>10 bytes)"},
      {"code not UTF-8", ld(1, ld(1, {0xC3, 0x28})), "invalid utf-8 in string field"},
      // The record is 3 bytes long; its inner field claims 5 of them.
      {"nested length past its message", cat({ld(1, {0x0A, 0x05, 'a'}), bytes_of("bcdef")}),
       "length-delimited exceeds buffer"},
      {"unknown fields skipped", cat({num(7, 1), ld(8, bytes_of("x")), geoip_file("cn", {})}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(geoip_error(c.file), c.result) << c.name;

  // The same checks must reach the inner levels of a GeoSite entry: field 0 inside an attribute, a
  // bad byte in the domain's value, and an overlong UTF-8 sequence in an attribute's key.
  EXPECT_EQ(decode_geosite_list(geosite_file("x", ld(3, num(0, 1)))).error(), "field number 0");
  EXPECT_EQ(decode_geosite_list(geosite_file("x", ld(2, {0xFF}))).error(), "invalid utf-8 in string field");
  EXPECT_EQ(decode_geosite_list(geosite_file("x", ld(3, ld(1, {0xE0, 0x80, 0x80})))).error(),
            "invalid utf-8 in string field");
}

TEST(DatDecode, GeoIpRecordsAndKeys) {
  const Bytes v4 = ld(1, {10, 0, 0, 0});
  // Five records that leave four keys: cn, xx, big and the empty one. The prefix of "big" does not
  // fit 32 bits; only its low half is kept, so 2^32 + 24 reads as 24.
  const Bytes file = cat({
      ld(1, cat({ld(1, bytes_of("CN")), ld(2, cat({v4, num(2, 8)}))})),
      ld(1, cat({ld(1, bytes_of("cn")), ld(2, cat({v4, num(2, 16)}))})),  // same key: dropped whole
      // The prefix as wire type 2 is skipped, leaving 0; a later code wins.
      ld(1, cat({ld(1, bytes_of("first")), ld(2, cat({v4, ld(2, bytes_of("x"))})), ld(1, bytes_of("XX"))})),
      ld(1, cat({ld(1, bytes_of("big")), ld(2, cat({v4, num(2, (std::uint64_t{1} << 32) + 24)}))})),
      ld(1, cat({ld(2, cat({v4, num(2, 1)})), num(3, 5)})),  // no code
  });
  auto table = decode_geoip_list(file);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->size(), 4u);
  const Bytes addr = {10, 0, 0, 0};
  EXPECT_EQ(table->records("cn"), (std::vector<CidrRecord>{{addr, 8}}));
  // Keys are stored in lower case and looked up as given, so the caller has to lower the code
  // first.
  EXPECT_FALSE(table->contains("CN"));
  EXPECT_FALSE(table->contains("first"));
  EXPECT_EQ(table->records("xx"), (std::vector<CidrRecord>{{addr, 0}}));
  EXPECT_EQ(table->records("big"), (std::vector<CidrRecord>{{addr, 24}}));
  // A record without a code is kept under the empty key, not dropped.
  EXPECT_EQ(table->records(""), (std::vector<CidrRecord>{{addr, 1}}));
  EXPECT_TRUE(table->records("none").empty());
}

TEST(DatDecode, GeoSiteRecords) {
  // Covers a known kind, an unknown one, a kind given twice, and a kind wider than 32 bits. Unlike
  // the prefix of a network record, the kind is not cut to 32 bits.
  const Bytes file = cat({
      geosite_file("Test",
                   cat({num(1, 3), ld(2, bytes_of("a.example")), ld(3, ld(1, bytes_of("ads"))), ld(3, num(2, 1))})),
      geosite_file("other", cat({num(1, 7), ld(2, bytes_of("x"))})),
      geosite_file("big", cat({num(1, std::uint64_t{1} << 33), num(1, 2), ld(2, bytes_of("y"))})),
      geosite_file("odd", num(1, std::uint64_t{1} << 33)),
  });
  auto table = decode_geosite_list(file);
  ASSERT_TRUE(table) << table.error();
  const auto test = table->records("test");
  ASSERT_EQ(test.size(), 1u);
  EXPECT_EQ(test[0].kind.tag, DomainKindTag::Full);
  EXPECT_EQ(test[0].value, "a.example");
  EXPECT_EQ(test[0].attributes, (std::vector<std::string>{"ads", ""}));  // an attribute without a key
  // An unknown kind does not fail the decoding; its number is kept beside the tag.
  EXPECT_EQ(table->records("other")[0].kind, (DomainKind{DomainKindTag::Unknown, 7}));
  EXPECT_EQ(table->records("big")[0].kind.tag, DomainKindTag::Domain);  // last kind wins
  EXPECT_EQ(table->records("odd")[0].kind, (DomainKind{DomainKindTag::Unknown, std::uint64_t{1} << 33}));
}

TEST(DatDecode, CidrSetFromRecords) {
  const Bytes v4 = {192, 168, 1, 77};
  Bytes v6(16, 0);
  v6[0] = 0x20;
  v6[1] = 0x01;
  // The limit of 255 is tested before the family's own, so an IPv6 prefix of 256 gives the first
  // message and 129 the second. The last row shows that one bad record fails the whole set, even
  // after a good one.
  const struct {
    std::vector<CidrRecord> records;
    const char* error;
  } failures[] = {
      {{{{}, 0}}, "invalid ipcidr: invalid IP byte length 0"},
      {{{{1, 2, 3}, 8}}, "invalid ipcidr: invalid IP byte length 3"},
      {{{v4, 300}}, "invalid ipcidr: prefix 300 exceeds 255"},
      {{{v4, 40}}, "invalid ipcidr: prefix 40 out of range for IP family"},
      {{{v6, 129}}, "invalid ipcidr: prefix 129 out of range for IP family"},
      {{{v6, 256}}, "invalid ipcidr: prefix 256 exceeds 255"},
      {{{v4, 24}, {{}, 0}}, "invalid ipcidr: invalid IP byte length 0"},
  };
  for (const auto& f : failures) EXPECT_EQ(build_geoip_cidr_set(f.records).error(), f.error) << f.error;

  auto set = build_geoip_cidr_set(
      std::vector<CidrRecord>{{v4, 32}, {{192, 168, 1, 78}, 31}, {v6, 128}, {{10, 1, 2, 3}, 8}, {{0, 0, 0, 0}, 0}});
  ASSERT_TRUE(set) << set.error();
  // 0.0.0.0/0 swallows the IPv4 ranges.
  EXPECT_EQ(set->v4(), (std::vector<routing::IpCidrSet::V4Range>{{0, 0xFFFFFFFF}}));
  ASSERT_EQ(set->v6().size(), 1u);
  // A /128 covers a single address, so both ends of its range are equal.
  EXPECT_EQ(set->v6()[0].start, set->v6()[0].end);
  auto narrow = build_geoip_cidr_set(std::vector<CidrRecord>{{v4, 24}, {{192, 168, 2, 9}, 24}, {v6, 16}});
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->v4(), (std::vector<routing::IpCidrSet::V4Range>{{0xC0A80100, 0xC0A802FF}}));
  EXPECT_TRUE(narrow->contains(*base::IpAddr::parse("2001:ffff::1")));
  // 2002:: is the first address past 2001::/16.
  EXPECT_FALSE(narrow->contains(*base::IpAddr::parse("2002::")));
}

TEST(DatEncode, WritersRoundTripAndMatchProtoc) {
  // Kind 0 is included because the writer puts it on the wire even though it is protobuf's default
  // value; the protoc output below shows it as "1: 0".
  const std::vector<GeoSiteEntry> sites = {
      {"test", {{DomainKind::from_number(3), "localhost", {}}, {DomainKind::from_number(0), "kw", {"ads", "x"}}}}};
  const auto site_bytes = encode_geosite_list(sites);
  auto site_table = decode_geosite_list(site_bytes);
  ASSERT_TRUE(site_table);
  EXPECT_EQ(site_table->records("test"), sites[0].domains);

  const std::vector<GeoIpEntry> ips = {{"DE", {{{127, 0, 0, 0}, 8}}}};
  const auto ip_bytes = encode_geoip_list(ips);
  auto ip_table = decode_geoip_list(ip_bytes);
  ASSERT_TRUE(ip_table);
  // The code is written as "DE" but found as "de": lowering happens in the decoder, and the protoc
  // text below still has the upper case.
  EXPECT_EQ(ip_table->records("de"), ips[0].cidrs);

  const auto protoc = testing::find_program("protoc");
  // Comes after the round trips, so those are checked on machines without protoc too.
  if (!protoc) GTEST_SKIP() << "protoc is not installed (protobuf-compiler)";
  // --decode_raw needs no schema. It confirms field numbers, wire types and nesting independently
  // of our own decoder, which could share a mistake with the encoder.
  const auto decoded = testing::run_command({*protoc, "--decode_raw"}, std::chrono::seconds(30),
                                            std::string(site_bytes.begin(), site_bytes.end()));
  EXPECT_EQ(
      decoded.out,
      "1 {\n  1: \"test\"\n  2 {\n    1: 3\n    2: \"localhost\"\n  }\n"
      "  2 {\n    1: 0\n    2: \"kw\"\n    3 {\n      1: \"ads\"\n    }\n    3 {\n      1: \"x\"\n    }\n  }\n}\n");
  const auto ip_decoded = testing::run_command({*protoc, "--decode_raw"}, std::chrono::seconds(30),
                                               std::string(ip_bytes.begin(), ip_bytes.end()));
  EXPECT_EQ(ip_decoded.out, "1 {\n  1: \"DE\"\n  2 {\n    1: \"\\177\\000\\000\\000\"\n    2: 8\n  }\n}\n");
}

}  // namespace
}  // namespace vexa::geodata
