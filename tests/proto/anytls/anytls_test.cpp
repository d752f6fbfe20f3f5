// The AnyTLS wire: prologue and settings a server checks, frames read back
// however they are cut, the key=value text, the padding scheme's grammar
// and how one packet's frame bytes become padded records.
#include "proto/anytls/anytls.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/md5.hpp"
#include "support/hex.hpp"

namespace vexa::proto::anytls {
namespace {

using base::Bytes;
using base::text_bytes;
using testing::hex;

// Draws the lowest or the highest value every time, to pin range bounds.
class EdgeRand final : public rt::RuntimeRand {
 public:
  explicit EdgeRand(bool high) : high_(high) {}
  std::string debug() const override { return "EdgeRand"; }
  void fill_bytes(base::ByteSpan out) override { std::fill(out.begin(), out.end(), 0); }
  // The result lies in [0, n), so the top edge is n - 1. A range of 500-1000 spans 500 values and
  // gives 500 or 999, never 1000.
  std::int64_t intn(std::int64_t n) override { return high_ ? n - 1 : 0; }
  std::uint64_t next_u64() override { return 0; }
  double next_f64() override { return 0; }

 private:
  bool high_;
};

PaddingScheme scheme_of(std::string_view text) {
  // Meant for texts that must parse. A failure is recorded and an empty scheme returned, so the
  // caller carries on without reading an empty optional.
  auto s = PaddingScheme::parse(text_bytes(text));
  EXPECT_TRUE(s.has_value()) << text;
  return s.value_or(PaddingScheme{});
}

Bytes data_of(std::size_t n) {
  Bytes d(n);
  // Counting up from 0xa0 makes each byte tell its position and keeps short data apart from zero
  // padding. The values wrap to 0 only from index 96 on, beyond the 25 bytes that are compared by
  // content.
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(0xa0 + i);
  return d;
}

TEST(AnyTls, PrologueAndSettingsOfTheDefaultScheme) {
  const auto holder = PaddingHolder::make_default();
  ASSERT_TRUE(holder);
  const auto scheme = holder->get();
  // Size and digest pin the built-in text byte for byte, so any edit to it changes both, as well
  // as the settings text below.
  EXPECT_EQ(scheme->text.size(), 137u);
  EXPECT_EQ(scheme->md5_hex, "75cff2ad89aadf5e257059ee571ebe11");  // md5sum of the text
  EXPECT_EQ(scheme->stop, 8u);
  EXPECT_EQ(client_settings_text(scheme->md5_hex),
            "v=2\nclient=pelzan/1.19.11\npadding-md5=75cff2ad89aadf5e257059ee571ebe11");

  EdgeRand rand(true);
  // Packet 0 yields one size, 30, which is used below as the padding length of the prologue.
  const auto sizes = record_sizes(*scheme, 0, rand);
  ASSERT_EQ(sizes, std::vector<std::int64_t>{30});
  std::array<std::uint8_t, 32> sha{};
  const Bytes pw = hex("30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4");  // sha256sum of "pw"
  std::copy(pw.begin(), pw.end(), sha.begin());
  // The layout is the 32-byte digest, a two-byte big-endian length (0x001e is 30) and then 30 zero
  // bytes: 32 + 2 + 30 = 64.
  Bytes want = pw;
  want.push_back(0x00);
  want.push_back(0x1e);
  want.resize(64, 0);
  EXPECT_EQ(encode_prologue(sha, sizes[0]), want);
  // A length no 16-bit field holds is cut; a negative one is no padding.
  EXPECT_EQ(encode_prologue(sha, 100000).size(), 34u + 65535u);
  // 34 is the digest and the length field alone. The call above holds 100000 at 65535 instead of
  // letting it wrap to 34464.
  EXPECT_EQ(encode_prologue(sha, kCheckMark).size(), 34u);
}

TEST(AnyTls, FramesEncodeAndReadBackWhateverTheCut) {
  // A frame is one command byte, a four-byte stream id and a two-byte length, both big-endian,
  // then the payload: 7 bytes of header and here 3 of data.
  EXPECT_EQ(encode_frame(FrameCommand::Push, 1, hex("616263")), hex("02 00000001 0003 616263"));
  EXPECT_EQ(encode_frame(FrameCommand::Syn, 0x01020304, {}), hex("01 01020304 0000"));

  // Commands without a payload leave their length's bytes for the next
  // header, the unknown ones too.
  const Bytes wire =
      hex("01 00000001 0005"           // Syn: length ignored
          "02 00000001 0002 aabb"      // Push
          "c8 00000000 ffff"           // unknown: nothing consumed
          "08 00000007 0003"           // HeartRequest
          "07 00000001 0004 6e6f7065"  // SynAck "nope"
          "00 00000000 0000"           // empty Waste
          "0a 00000000 0003 763d32");  // ServerSettings "v=2"
  struct Want {
    std::uint8_t command;
    std::uint32_t id;
    std::uint16_t length;
    const char* payload;
  };
  // The length is reported as written even where the payload is empty, as with Syn's 5 and the
  // unknown command's 65535 (0xc8 is 200). Had the reader consumed Syn's 5 bytes, it would have
  // eaten into the Push header behind it.
  const std::vector<Want> want{{1, 1, 5, ""},         {2, 1, 2, "aabb"}, {200, 0, 65535, ""}, {8, 7, 3, ""},
                               {7, 1, 4, "6e6f7065"}, {0, 0, 0, ""},     {10, 0, 3, "763d32"}};
  // One byte at a time cuts at every boundary. Seven matches the header size but drifts out of
  // step after the first payload, and the full size delivers all frames in one feed.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, wire.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader r;
    std::vector<FrameReader::Frame> got;
    for (std::size_t at = 0; at < wire.size(); at += chunk) {
      // The wire is 58 bytes long, so chunks of 3 and 7 leave a shorter last piece, hence the min.
      // One feed may complete several frames, so next() is called until it has none left.
      r.feed(base::ConstByteSpan(wire).subspan(at, std::min(chunk, wire.size() - at)));
      while (auto f = r.next()) got.push_back(std::move(*f));
    }
    // This must be an ASSERT, because the loop below indexes `got` by the size of `want`.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].header.command, want[i].command) << i;
      EXPECT_EQ(got[i].header.stream_id, want[i].id) << i;
      EXPECT_EQ(got[i].header.length, want[i].length) << i;
      EXPECT_EQ(got[i].payload, hex(want[i].payload)) << i;
    }
    EXPECT_EQ(r.buffered(), 0u);
  }

  // Cut inside a header or a payload: nothing until the rest comes.
  for (const char* cut : {"02", "02 00000001 00", "02 00000001 0003 6162", "05 00000000 0001"}) {
    SCOPED_TRACE(cut);
    FrameReader r;
    r.feed(hex(cut));
    EXPECT_FALSE(r.next().has_value());
    // An incomplete frame stays in the buffer whole, header included, so a later feed can complete
    // it. The last cut is a full header for command 05 that still waits for its one payload byte.
    EXPECT_EQ(r.buffered(), hex(cut).size());
  }
}

TEST(AnyTls, StringMapLines) {
  struct Row {
    const char* text;
    StringMap want;
  };
  // Only the first '=' splits a line, so "a=b=c" gives "b=c". Lines without one are skipped, an
  // empty key is kept, spaces are not trimmed and a repeated key takes the later value. A '\r' is
  // dropped only in front of a newline, so the one ending "k=1\r" stays. Each invalid UTF-8 byte
  // becomes U+FFFD.
  for (const Row& row : {
           Row{"v=2\nclient=pelzan", {{"v", "2"}, {"client", "pelzan"}}},
           Row{"a=b=c\n\nno equals\n=empty key\nx=", {{"a", "b=c"}, {"", "empty key"}, {"x", ""}}},
           Row{"k=1\r\nk=2\n k = 3", {{"k", "2"}, {" k ", " 3"}}},
           Row{"k=1\r", {{"k", "1\r"}}},
           Row{"", {}},
           Row{"\xff=\xc3", {{"\xef\xbf\xbd", "\xef\xbf\xbd"}}},
       }) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_string_map(text_bytes(row.text)), row.want);
  }
}

TEST(AnyTls, SchemeStopValue) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> stop;
  };
  // The number is cut to 32 bits: -1 becomes 4294967295 and 4294967297, which is 2^32 + 1, becomes
  // 1. Text too large for 64 bits fails instead. Nothing is trimmed, hexadecimal is refused and
  // the last stop line wins. A scheme without a stop line does not parse, even with valid packet
  // lines.
  for (const Row& row : {
           Row{"stop=8", 8u},
           Row{"stop=+8", 8u},
           Row{"stop=-1", 4294967295u},
           Row{"stop=0\n1=5-5", 0u},
           Row{"stop=4294967297", 1u},
           Row{"1=5-5\nstop=3\nstop=2", 2u},
           Row{"stop= 8", std::nullopt},
           Row{"stop=8\r", std::nullopt},
           Row{"stop=8 ", std::nullopt},
           Row{"stop=", std::nullopt},
           Row{"stop=+", std::nullopt},
           Row{"stop=+-1", std::nullopt},
           Row{"stop=0x8", std::nullopt},
           Row{"stop=99999999999999999999", std::nullopt},
           Row{"0=30-30\n1=100-400", std::nullopt},
           Row{"", std::nullopt},
       }) {
    SCOPED_TRACE(row.text);
    const auto s = PaddingScheme::parse(text_bytes(row.text));
    // Once both sides agree, a parsed scheme implies that the row has a stop value, so *row.stop
    // below can be read.
    ASSERT_EQ(s.has_value(), row.stop.has_value());
    if (s) {
      EXPECT_EQ(s->stop, *row.stop);
      // The text is kept exactly as given and the digest is taken over it, so "stop=8" and
      // "stop=+8" share a stop value but not a digest.
      EXPECT_EQ(s->text, Bytes(text_bytes(row.text).begin(), text_bytes(row.text).end()));
      EXPECT_EQ(s->md5_hex, base::md5_hex(base::md5_digest(text_bytes(row.text))));
    }
  }
}

TEST(AnyTls, RecordSizesDrawWithinTheirRanges) {
  struct Row {
    const char* line;  // the value of packet 1's line
    std::vector<std::int64_t> low;
    std::vector<std::int64_t> high;
  };
  // The upper bound is exclusive unless both ends are equal, and reversed bounds are swapped.
  // Bounds are held to 65535, so 60000-200000 draws at most 65534 while 100000-200000 collapses to
  // 65535. A lowercase c yields -1. Pieces that are malformed or have a bound of zero or less are
  // dropped without failing the rest of the line.
  for (const Row& row : {
           Row{"500-1000", {500}, {999}},
           Row{"1000-500", {500}, {999}},
           Row{"7-7", {7}, {7}},
           Row{"5-6", {5}, {5}},
           Row{"+3-+4", {3}, {3}},
           Row{"c", {-1}, {-1}},
           Row{"10-20,c,30-30", {10, -1, 30}, {19, -1, 30}},
           Row{"0-5", {}, {}},
           Row{"5-0", {}, {}},
           Row{"-1-5", {}, {}},
           Row{"C", {}, {}},
           Row{"7", {}, {}},
           Row{"x-5", {}, {}},
           Row{"1-2-3", {}, {}},
           Row{"", {}, {}},
           Row{",,c,", {-1}, {-1}},
           Row{"100000-200000", {65535}, {65535}},
           Row{"60000-200000", {60000}, {65534}},
       }) {
    SCOPED_TRACE(row.line);
    // The stop line is needed because parse refuses a text without one.
    const auto scheme = scheme_of(std::string("stop=9\n1=") + row.line);
    EdgeRand low(false), high(true);
    EXPECT_EQ(record_sizes(scheme, 1, low), row.low);
    EXPECT_EQ(record_sizes(scheme, 1, high), row.high);
  }

  // Keys match the plain decimal form; a later line with the same key wins.
  const auto scheme = scheme_of("stop=9\n01=5-5\n2=6-6\n2=8-8");
  EdgeRand rand(false);
  // The key "01" is not taken for packet 1. Packet 3 below has no line at all and likewise gets no
  // sizes, although it is under the stop value.
  EXPECT_TRUE(record_sizes(scheme, 1, rand).empty());
  EXPECT_EQ(record_sizes(scheme, 2, rand), std::vector<std::int64_t>{8});
  EXPECT_TRUE(record_sizes(scheme, 3, rand).empty());
}

TEST(AnyTls, PaddedRecords) {
  // n counts the payload only, so the frame takes 7 + n bytes: waste(13) is 20 bytes and fills a
  // 10-byte write up to 30.
  const auto waste = [](std::size_t n) {
    Bytes f = hex("00 00000000");
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
    f.resize(f.size() + n, 0);
    return f;
  };
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto part = [](const Bytes& d, std::size_t from, std::size_t n) {
    return Bytes(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  const Bytes d25 = data_of(25);
  const Bytes d10 = data_of(10);
  struct Row {
    const char* name;
    Bytes data;
    std::vector<std::int64_t> sizes;
    std::vector<Bytes> want;
  };
  // A size covers data, waste header and filler together, so 18 leaves 18 - 10 - 7 = 1 byte of
  // filler, while 17 or less leaves none and the data goes out alone. With no data left, the size
  // counts the filler only, and waste(20) takes 27 bytes. The -1 mark ends the list once the data
  // is gone, but is passed over while some remains: 5 + 7 + 8 = 20. Data beyond the last size goes
  // out as one final record.
  for (const Row& row : {
           Row{"cut", d25, {10}, {part(d25, 0, 10), part(d25, 10, 15)}},
           Row{"padded up", d10, {30}, {cat(d10, waste(13))}},
           Row{"room below a header", d10, {15}, {d10}},
           Row{"room of exactly a header", d10, {17}, {d10}},
           Row{"room of a header and one", d10, {18}, {cat(d10, waste(1))}},
           Row{"pure padding after", d10, {10, 20}, {d10, waste(20)}},
           Row{"mark with data left", d10, {5, -1, 20}, {part(d10, 0, 5), cat(part(d10, 5, 5), waste(8))}},
           Row{"mark after the data", d10, {10, -1, 20}, {d10}},
           Row{"no sizes", d10, {}, {d10}},
           Row{"no data", {}, {20}, {waste(20)}},
           Row{"no data, mark first", {}, {-1, 20}, {}},
           Row{"data beyond the sizes", d25, {5, 5}, {part(d25, 0, 5), part(d25, 5, 5), part(d25, 10, 15)}},
           Row{"size too large for a frame", d10, {-2}, {cat(d10, waste(65535 - 17))}},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(build_padded_records(row.data, row.sizes), row.want);
  }

  // A scheme asking for endless padding gets one packet's worth.
  const auto records = build_padded_records(d10, std::vector<std::int64_t>(1000, 65535));
  // The sizes ask for 1000 * 65535 bytes, far more than the limit. The sum counts waste headers
  // too, so they have to fit within kMaxPacketPadding as well.
  std::size_t total = 0;
  for (const auto& r : records) total += r.size();
  EXPECT_LE(total, d10.size() + kMaxPacketPadding);
  // The lower bound makes sure that the padding is cut off at the limit, not dropped altogether.
  EXPECT_GT(total, kMaxPacketPadding / 2);
}

TEST(AnyTls, DefaultPacketsThreeAndTwo) {
  const auto scheme = PaddingHolder::make_default()->get();
  EdgeRand high(true);
  // Packet 3: a short write goes out alone, then pure padding.
  const auto three = build_padded_records(data_of(9), record_sizes(*scheme, 3, high));
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0], data_of(9));
  // 999 is the filler alone and the header comes on top, because no data was left for this record.
  EXPECT_EQ(three[1].size(), 999u + 7u);
  // Packet 2: data that fits the first record is padded to it and the mark ends it.
  const auto two = build_padded_records(data_of(100), record_sizes(*scheme, 2, high));
  ASSERT_EQ(two.size(), 1u);
  // Here the header is inside the drawn size: 100 bytes of data, 7 of header and 392 of filler
  // make 499.
  EXPECT_EQ(two[0].size(), 499u);
  // Packet 1 holds Settings, Syn and the first Push in one record of 100-399.
  const auto one = build_padded_records(data_of(90), record_sizes(*scheme, 1, high));
  ASSERT_EQ(one.size(), 1u);
  // The same sum as for packet 2: 90 + 7 + 302 = 399.
  EXPECT_EQ(one[0].size(), 399u);
}

TEST(AnyTls, HolderSwapsTheSchemeForAllReaders) {
  const auto holder = PaddingHolder::make_default();
  const auto before = holder->get();
  // The holder is given a new scheme object and the old one is not edited, so a pointer fetched
  // earlier keeps the old scheme alive and unchanged.
  holder->set(std::make_shared<const PaddingScheme>(scheme_of("stop=2\n1=9-9")));
  EXPECT_EQ(holder->get()->stop, 2u);
  EXPECT_EQ(before->stop, 8u);  // a reader's copy stays what it was
}

}  // namespace
}  // namespace vexa::proto::anytls
