/*
 * Checks how MmdbReader opens, walks and decodes MaxMind DB images, and what it answers when an
 * image is damaged. Most images are built byte by byte: the value encoders fill a buffer,
 * one_record or with_metadata wraps it into an image, and from_bytes opens that image before a
 * lookup is made. The decoder tests skip the image and call decode_value on a bare value at offset
 * 0. The last test instead reads files produced by the Perl writer and, where mmdblookup is
 * installed, compares the reader's answers with that tool's.
 */
#include "geodata/mmdb.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/unicode_case.hpp"

#include "geodata/mmdb_writer.hpp"
#include "geodata/perl_writer.hpp"
#include "support/addresses.hpp"
#include "support/process.hpp"

namespace vexa::geodata {
namespace {

using test::Bytes;

using testing::ip;

// Turns the result of opening into one string, so a table can compare it directly; an image that
// opens by mistake shows up as "opened" instead of an error text.
std::string open_error(const Bytes& image) {
  auto r = MmdbReader::from_bytes(image);
  return r ? std::string("opened") : r.error().text();
}

// Joins a head, the marker and the given metadata bytes with no consistency checks, which is what
// lets a test pair a tiny head with metadata that does not fit it. The head may be empty.
Bytes with_metadata(Bytes head, const Bytes& meta) {
  head.insert(head.end(), test::marker().begin(), test::marker().end());
  head.insert(head.end(), meta.begin(), meta.end());
  return head;
}

TEST(MmdbOpen, RefusalsCarryTheirTexts) {
  test::Meta bad_size;
  bad_size.record_size = 26;
  test::Meta no_type;
  no_type.with_type = false;
  Bytes not_map;
  test::text(not_map, "x");
  Bytes truncated;
  // The map announces four pairs but the bytes stop after the first key, so decoding runs off the
  // end while looking for its value.
  test::map(truncated, 4);
  test::text(truncated, "node_count");
  // A first byte with zero type bits means an extended type: the next byte plus 7 gives the type,
  // here 5 + 7 = 12.
  Bytes unknown_type = {0x00, 12 - 7};
  Bytes number_key;
  // One pair whose key is a type 6 integer; map keys have to be texts, and the expected message
  // names the type that was found.
  test::map(number_key, 1);
  test::uint(number_key, 5);
  test::uint(number_key, 5);
  test::Meta many_nodes;
  // At 24 bits a record, 1000 nodes need 6000 bytes of tree, far more than the 16-byte head this
  // metadata is paired with.
  many_nodes.node_count = 1000;

  // The 13-byte image is one byte shorter than the marker. The heads of 16 zero bytes stand for a
  // tree of no nodes plus its separator, which fits the default node_count of 0, so only the
  // altered metadata field is left to cause the refusal.
  const struct {
    const char* name;
    Bytes image;
    const char* error;
  } cases[] = {
      {"13 bytes", Bytes(13, 0), "invalid MaxMind DB: invalid MaxMind DB file"},
      {"no marker", Bytes(4096, 0x55), "invalid MaxMind DB: invalid MaxMind DB file"},
      {"record size 26", with_metadata(Bytes(16, 0), test::metadata(bad_size)), "unknown record size: 26"},
      {"no database_type", with_metadata(Bytes(16, 0), test::metadata(no_type)),
       "the MaxMind DB contains invalid metadata"},
      {"metadata not a map", with_metadata({}, not_map), "the MaxMind DB contains invalid metadata"},
      {"tree larger than the image", with_metadata(Bytes(16, 0), test::metadata(many_nodes)),
       "the MaxMind DB contains invalid metadata"},
      {"metadata cut short", with_metadata({}, truncated), "attempt to read past end of the MaxMind DB"},
      {"unknown value type", with_metadata({}, unknown_type), "invalid MaxMind DB: unknown data type: 12"},
      {"number as map key", with_metadata({}, number_key),
       "invalid MaxMind DB: unexpected type when decoding map key: 6"},
      {"marker alone", test::marker(), "attempt to read past end of the MaxMind DB"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.image), c.error) << c.name;
}

TEST(MmdbOpen, TheLastMarkerIsTheMetadata) {
  // A data section may hold the marker's bytes; the search runs backwards.
  test::Meta bad;
  bad.record_size = 26;
  auto good_then_bad = test::one_record(test::country("DE"));
  Bytes decoy = with_metadata({}, test::metadata(test::Meta{1, 24, 4, "Decoy", true}));
  // The decoy goes after the country value inside the data section, and bytes() then writes the
  // real marker and metadata behind it. A forward search would stop at the decoy and report the
  // type "Decoy".
  good_then_bad.data.insert(good_then_bad.data.end(), decoy.begin(), decoy.end());
  auto image = good_then_bad.bytes();
  auto r = MmdbReader::from_bytes(image);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->database_type(), "Test-Country");
  EXPECT_EQ(r->lookup_country_codes(ip("1.2.3.4")), std::vector<std::string>{"de"});

  // Now the appended block is the last marker, so its record size of 26 decides the outcome
  // although the valid metadata is still present earlier in the image.
  Bytes bad_tail = with_metadata({}, test::metadata(bad));
  image.insert(image.end(), bad_tail.begin(), bad_tail.end());
  EXPECT_EQ(open_error(image), "unknown record size: 26");
}

std::vector<std::string> codes_of(const Bytes& value, const std::string& type = "Test-Country",
                                  const char* addr = "1.2.3.4") {
  auto r = MmdbReader::from_bytes(test::one_record(value, type).bytes());
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // here and the next line leaves before r is dereferenced.
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return {};
  // Asked twice: the second answer comes from the reader's country cache
  // where the answer is cached, and must be the same.
  const auto first = r->lookup_country_codes(ip(addr));
  EXPECT_EQ(r->lookup_country_codes(ip(addr)), first) << type;
  return first;
}

TEST(MmdbLookup, CountryCodesByLayout) {
  using V = std::vector<std::string>;
  // The inner map repeats the iso_code key with different values; the expected "fr" fixes that the
  // first one wins.
  Bytes two_iso;
  test::map(two_iso, 1);
  test::text(two_iso, "country");
  test::map(two_iso, 2);
  test::text(two_iso, "iso_code");
  test::text(two_iso, "FR");
  test::text(two_iso, "iso_code");
  test::text(two_iso, "DE");
  Bytes country_text;
  test::map(country_text, 1);
  test::text(country_text, "country");
  test::text(country_text, "DE");
  // "country" first, as a pointer key to a text placed after the record,
  // and the value behind a pointer too.
  Bytes via_pointers;
  // The pointer targets 40 and 60 are offsets from the start of the data section. They equal
  // positions in this buffer because one_record puts the value at data offset 0. The map itself
  // takes 19 bytes, so padding up to 40 and then 60 overwrites nothing.
  test::map(via_pointers, 2);
  test::text(via_pointers, "other");
  test::uint(via_pointers, 7);
  test::pointer(via_pointers, 40);
  test::pointer(via_pointers, 60);
  via_pointers.resize(40, 0);
  test::text(via_pointers, "country");
  via_pointers.resize(60, 0);
  const Bytes inner = test::country("SE");
  // Skips the outer map byte and the 8 bytes of the text "country" (one control byte, seven
  // letters), which leaves the map holding iso_code.
  via_pointers.insert(via_pointers.end(), inner.begin() + 9, inner.end());  // the inner map
  Bytes text_cn, text_empty, nuvo_array, number;
  test::text(text_cn, "cn");
  test::text(text_empty, "");
  // An integer between two texts: the expected codes are "a" and "b", so the number is passed over
  // without ending the list.
  test::array(nuvo_array, 3);
  test::text(nuvo_array, "a");
  test::uint(nuvo_array, 5);
  test::text(nuvo_array, "b");
  test::uint(number, 5);

  // The database type selects how a record is read, so the same bytes can give different answers:
  // the text "cn" yields a code under "sing-geoip" but nothing under "Any", where a country map is
  // expected.
  const struct {
    const char* name;
    Bytes value;
    std::string type;
    V codes;
  } cases[] = {
      {"iso_code lower-cased", test::country("DE"), "GeoLite2-Country", {"de"}},
      {"three-byte code", test::country("DEU"), "Any", {"deu"}},
      {"four-byte code, not cached", test::country("DEUT"), "Any", {"deut"}},
      {"full Unicode lower-casing", test::country("\xC3\x84X"), "Any", {"\xC3\xA4x"}},
      {"first of two iso_code keys", two_iso, "Any", {"fr"}},
      {"empty iso_code", test::country(""), "Any", {}},
      {"country not a map", country_text, "Any", {}},
      {"record not a map", text_cn, "Any", {}},
      {"invalid UTF-8 replaced", test::country("D\xFF"), "Any", {"d\xEF\xBF\xBD"}},
      {"pointers as key and value", via_pointers, "Any", {"se"}},
      {"sing-geoip text", text_cn, "sing-geoip", {"cn"}},
      {"sing-geoip empty text", text_empty, "sing-geoip", {}},
      {"sing-geoip map", test::country("DE"), "sing-geoip", {}},
      {"Nuvo text kept even empty", text_empty, "Nuvo-geoip0", {""}},
      {"Nuvo array keeps its texts", nuvo_array, "Nuvo-geoip0", {"a", "b"}},
      {"Nuvo number", number, "Nuvo-geoip0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(codes_of(c.value, c.type), c.codes) << c.name;
}

TEST(MmdbLookup, TreeWalk) {
  // An IPv6 tree: 96 zero bits lead to node 96, whose left and right
  // records hold two different countries.
  test::Image v6;
  v6.meta.ip_version = 6;
  const std::uint32_t count = 97;
  // Each of the first 96 nodes sends a zero bit on to the next node and a one bit to count,
  // meaning no record. That is why 8000::1, whose first bit is one, finds nothing.
  for (std::uint32_t i = 0; i < 96; ++i) v6.nodes.push_back({i + 1, count});
  const Bytes a = test::country("AA");
  const Bytes b = test::country("BB");
  // Record values for data start at count + 16 = 113. The first country takes 22 bytes, so the
  // right record is 135 and lands exactly on the second.
  v6.nodes.push_back({count + 16, static_cast<std::uint32_t>(count + 16 + a.size())});
  v6.data = a;
  v6.data.insert(v6.data.end(), b.begin(), b.end());
  auto r6 = MmdbReader::from_bytes(v6.bytes());
  ASSERT_TRUE(r6) << r6.error().text();

  auto v4 = test::one_record(test::country("CC"));
  auto r4 = MmdbReader::from_bytes(v4.bytes());
  ASSERT_TRUE(r4);

  // Records that lead nowhere: exactly node_count, inside the 16 separator
  // bytes, and past the data section.
  auto odd = test::one_record(test::country("DD"));
  // With one node, data begins at record value 17. The left record 6 falls between node_count and
  // that start, and the right record 1017 means data offset 1000, beyond the 22-byte country
  // value.
  odd.nodes = {{1 + 5, 1 + 16 + 1000}};
  auto rodd = MmdbReader::from_bytes(odd.bytes());
  ASSERT_TRUE(rodd);

  using V = std::vector<std::string>;
  // The ::ffff: rows must give the same answer as the plain IPv4 address. Walked literally in the
  // IPv6 tree, their one bits would leave the zero path before node 96 and find nothing.
  const struct {
    const MmdbReader* reader;
    const char* addr;
    V codes;
  } cases[] = {
      {&*r6, "1.2.3.4", {"aa"}},
      {&*r6, "::ffff:1.2.3.4", {"aa"}},
      {&*r6, "200.1.1.1", {"bb"}},
      {&*r6, "::ffff:200.1.1.1", {"bb"}},
      {&*r6, "::1", {"aa"}},
      {&*r6, "8000::1", {}},
      {&*r4, "1.2.3.4", {"cc"}},
      {&*r4, "200.1.1.1", {}},  // right record is node_count
      {&*r4, "::1", {}},        // IPv6 in an IPv4 tree
      {&*r4, "::ffff:1.2.3.4", {"cc"}},
      {&*rodd, "1.2.3.4", {}},
      {&*rodd, "200.1.1.1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader->lookup_country_codes(ip(c.addr)), c.codes) << c.addr;
  EXPECT_FALSE(r4->lookup(ip("::1")));
  EXPECT_TRUE(r4->lookup(ip("1.2.3.4")));
}

// Wraps a text in the given number of one-element arrays, so the nesting depth is exact and the
// limit can be tested from both sides.
Bytes nested_arrays(int levels) {
  Bytes v;
  for (int i = 0; i < levels; ++i) test::array(v, 1);
  test::text(v, "x");
  return v;
}

TEST(MmdbDecode, DepthAndLoopsAreBounded) {
  const auto depth_error = "invalid MaxMind DB: exceeded maximum data structure depth";
  // 512 nested arrays are the deepest accepted and 513 fail, so a change of the limit by one in
  // either direction breaks one of these checks.
  EXPECT_TRUE(decode_value(nested_arrays(512), 0, 0));
  auto deep = decode_value(nested_arrays(513), 0, 0);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), depth_error);

  Bytes self_pointer;
  test::pointer(self_pointer, 0);
  Bytes key_loop;  // a map whose key is a pointer to itself
  test::map(key_loop, 1);
  // The map's control byte takes offset 0, so this pointer sits at offset 1 and targets itself.
  // Key decoding has to count pointer hops towards the depth limit as value decoding does, or it
  // would never end.
  test::pointer(key_loop, 1);
  test::uint(key_loop, 1);
  for (const Bytes& v : {self_pointer, key_loop}) {
    auto r = decode_value(v, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), depth_error);
  }

  // Each level an array of 1000 pointers to the next one: a billion values
  // if followed without a bound.
  Bytes fan;
  std::uint32_t level_start = 0;
  for (int level = 0; level < 3; ++level) {
    // The array header is 4 bytes and each pointer 5, so a level takes 5004 bytes and the levels
    // start at 0, 5004 and 10008. The last pointers target 15012, where the leaf text is appended
    // after the loop.
    const std::uint32_t next = level_start + 4 + 1000 * 5;  // extended type, two size bytes
    test::array(fan, 1000);
    for (int i = 0; i < 1000; ++i) test::pointer(fan, next);
    level_start = next;
  }
  test::text(fan, "leaf");
  const auto started = std::chrono::steady_clock::now();
  auto r = decode_value(fan, 0, 0);
  EXPECT_FALSE(r);
  // The nesting here is far below the depth limit, so some other bound has to stop the decoding;
  // the time check catches a decoder that fails only after expanding everything.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // Opening succeeds because the fault lies in the record, not in the metadata. It surfaces on
  // lookup as a false result, and as an empty list of country codes.
  auto reader = MmdbReader::from_bytes(test::one_record(fan).bytes());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->lookup(ip("1.2.3.4")));
  EXPECT_TRUE(reader->lookup_country_codes(ip("1.2.3.4")).empty());
}

TEST(MmdbDecode, ScalarTypes) {
  const auto one = [](Bytes b) {
    auto r = decode_value(b, 0, 0);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->first : MmdbValue{};
  };
  // Writes the payload length as the size and then the payload unchanged, which allows lengths the
  // uint encoder would not produce, such as nine bytes for type 9.
  const auto raw = [](unsigned type, Bytes payload) {
    Bytes out;
    test::control(out, type, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  EXPECT_EQ(one(raw(5, {0x01, 0x02})).v, MmdbValue{std::uint64_t{0x0102}}.v);
  EXPECT_EQ(one(raw(6, {})).v, MmdbValue{std::uint64_t{0}}.v);
  // Nine bytes are one more than 64 bits hold; the leading 0xFF is shifted out and the last eight
  // bytes remain.
  EXPECT_EQ(one(raw(9, {0xFF, 1, 2, 3, 4, 5, 6, 7, 8})).v, MmdbValue{std::uint64_t{0x0102030405060708}}.v);
  // The last eight bytes form the low half, 2, and the byte before them the high half, 1.
  EXPECT_EQ(one(raw(10, {1, 0, 0, 0, 0, 0, 0, 0, 2})).v, (MmdbValue{MmdbU128{1, 2}}.v));
  EXPECT_EQ(one(raw(8, {0xFF, 0xFF, 0xFF, 0xFE})).v, MmdbValue{std::int32_t{-2}}.v);
  EXPECT_EQ(one(raw(3, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0})).v, MmdbValue{1.5}.v);
  EXPECT_EQ(one(raw(15, {0x3F, 0xC0, 0, 0})).v, MmdbValue{1.5f}.v);
  EXPECT_EQ(one(raw(4, {0, 1})).v, (MmdbValue{MmdbBytes{{0, 1}}}.v));
  EXPECT_EQ(one(raw(14, {})).v, MmdbValue{false}.v);
  // A boolean has no payload: its size field is the value, so true is a bare control byte sequence
  // with size 1.
  Bytes yes;
  test::control(yes, 14, 1);
  EXPECT_EQ(one(yes).v, MmdbValue{true}.v);
  // Lengths on both sides of the points where the size encoding grows: 29, 285 and 65821. The
  // second part of the result is the offset just after the value, which must match the whole
  // buffer.
  for (const std::size_t len : {28u, 29u, 284u, 285u, 65820u, 65821u, 70000u}) {
    Bytes t;
    test::text(t, std::string(len, 'q'));
    auto r = decode_value(t, 0, 0);
    ASSERT_TRUE(r) << len;
    EXPECT_EQ(r->first.text()->size(), len);
    EXPECT_EQ(r->second, t.size());
  }
  Bytes cut;
  // The control byte still promises six bytes after the last one is dropped.
  test::text(cut, "abcdef");
  cut.pop_back();
  EXPECT_EQ(decode_value(cut, 0, 0).error().text(), "attempt to read past end of the MaxMind DB");
  const Bytes unknown = {0x00, 6};  // extended type 7 + 6 = 13 (end marker)
  EXPECT_EQ(decode_value(unknown, 0, 0).error().text(), "invalid MaxMind DB: unknown data type: 13");
}

// The Debian writer's files, checked against mmdblookup from mmdb-bin.
std::string mmdblookup_country(const std::string& lookup, const std::string& file, const std::string& addr) {
  // The value is the text between the first pair of double quotes in the tool's output; output
  // without a quote gives an empty string, the same as the reader's side uses for no codes.
  const auto r = testing::run_command({lookup, "--file", file, "--ip", addr, "country", "iso_code"});
  const auto open = r.out.find('"');
  if (open == std::string::npos) return "";
  return r.out.substr(open + 1, r.out.find('"', open + 1) - open - 1);
}

TEST(MmdbDebianWriter, RecordSizesAndIpVersionsAgreeWithMmdblookup) {
  if (auto missing = test::perl_writer_missing()) GTEST_SKIP() << *missing;
  const auto lookup = testing::find_program("mmdblookup");
  testing::TempDir dir;
  for (const int version : {4, 6}) {
    for (const int size : {24, 28, 32}) {
      const std::string file = dir.file("c" + std::to_string(version) + "-" + std::to_string(size) + ".mmdb");
      std::string inserts =
          "$tree->insert_network('127.0.0.0/8', {country => {iso_code => 'DE'}});\n"
          "$tree->insert_network('10.1.0.0/16', {country => {iso_code => 'FR'}});\n"
          "$tree->insert_network('192.0.2.128/25', {country => {iso_code => 'Se'}});\n";
      if (version == 6) inserts += "$tree->insert_network('2001:db8::/32', {country => {iso_code => 'JP'}});\n";
      ASSERT_EQ(test::write_mmdb(file, version, size, "GeoLite2-Country", inserts), "");
      const std::string text = testing::read_file(file);
      auto reader = MmdbReader::from_bytes(Bytes(text.begin(), text.end()));
      ASSERT_TRUE(reader) << reader.error().text();
      EXPECT_EQ(reader->ip_version(), static_cast<std::uint32_t>(version));
      for (const char* addr : {"127.0.0.1", "127.255.255.255", "126.255.255.255", "10.1.2.3", "10.2.0.0", "192.0.2.127",
                               "192.0.2.128", "8.8.8.8", "2001:db8::1", "2001:db9::1", "::ffff:127.0.0.1"}) {
        const auto codes = reader->lookup_country_codes(ip(addr));
        const std::string got = codes.empty() ? "" : codes.front();
        std::string want;
        if (lookup) {
          std::string asked = addr;
          // The reader looks up a mapped address as plain IPv4, so the tool is asked for the part
          // after the seven-character prefix.
          if (asked.starts_with("::ffff:")) asked = asked.substr(7);
          if (version == 4 && asked.find(':') != std::string::npos) asked.clear();  // mmdblookup refuses
          // The tool prints codes as stored, so they are lower-cased to match what the reader
          // returns.
          want = asked.empty() ? "" : base::unicode_lower(mmdblookup_country(*lookup, file, asked));
        } else {
          want = std::string(addr).starts_with("127.") || std::string(addr) == "::ffff:127.0.0.1" ? "de" : got;
        }
        EXPECT_EQ(got, want) << file << " " << addr;
      }
    }
  }
}

}  // namespace
}  // namespace vexa::geodata
