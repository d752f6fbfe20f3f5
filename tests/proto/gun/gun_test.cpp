// The gun framing: the frames the protocol's own tables give, headers cut
// at every byte, and payloads reassembled from any split of the stream.
#include "proto/gun/gun.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vexa::proto::gun {
namespace {

using testing::hex;

// The four length bytes count the 0a key, the varint and the payload: 300 bytes give 1 + 2 + 300 =
// 303, which is 0x12f. The sizes sit on both sides of the points where the varint grows: 127 takes
// one byte, 128 two, 16384 three.
TEST(GunFrame, EncodesTheMessagePrefixKeyAndVarint) {
  const struct {
    std::size_t n;
    const char* head;
  } cases[] = {
      {0, "00 00000002 0a 00"},     {1, "00 00000003 0a 01"},     {127, "00 00000081 0a 7f"},
      {128, "00 00000083 0a 8001"}, {300, "00 0000012f 0a ac02"}, {16384, "00 00004004 0a 808001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const base::Bytes payload = testing::pattern_bytes(c.n, 1, 7);
    const auto frame = encode_frame(payload);
    const auto head = hex(c.head);
    // An assert, because the comparison of the payload below reads c.n bytes behind the head and
    // would run off a shorter frame.
    ASSERT_EQ(frame.size(), head.size() + c.n);
    EXPECT_EQ(base::Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(head.size())));
  }
}

// The payload length comes from the varint alone, so ffffffff in the length bytes still gives 5. A
// header is six bytes plus the varint, at most 6 + 10 = 16. Nine varint bytes carry 63 bits, which
// leaves the tenth room for a 0 or 1 and no more. "started" is set just while the six fixed bytes
// are in and the varint is not finished.
TEST(GunFrame, HeaderStatesAtEveryLength) {
  const struct {
    const char* what;
    const char* bytes;
    HeaderState state;
    bool started;
    std::uint64_t length;
    std::size_t header;
  } cases[] = {
      {"three bytes", "00 0000", HeaderState::NeedMore, false, 0, 0},
      {"the six fixed bytes alone", "00 00000002 0a", HeaderState::NeedMore, true, 0, 0},
      {"a varint cut short", "00 0000012f 0a ac", HeaderState::NeedMore, true, 0, 0},
      {"the fixed bytes are not checked", "01 ffffffff 12 05", HeaderState::Complete, false, 5, 7},
      {"the longest varint", "00 00000000 0a ffffffffffffffffff01", HeaderState::Complete, false, ~std::uint64_t{0},
       16},
      {"a 10th byte of 2", "00 00000000 0a ffffffffffffffffff02", HeaderState::Invalid, false, 0, 0},
      {"an 11th byte", "00 00000000 0a ffffffffffffffffff81 00", HeaderState::Invalid, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto h = parse_header(hex(c.bytes));
    EXPECT_EQ(h.state, c.state);
    EXPECT_EQ(h.started, c.started);
    EXPECT_EQ(h.payload_length, c.length);
    EXPECT_EQ(h.header_length, c.header);
  }
}

// Every split of three frames (one of them empty) into two chunks gives
// the same payloads, a frame at most per read.
TEST(GunReader, ReassemblesFramesSplitAnywhere) {
  base::Bytes stream;
  const base::Bytes a = testing::pattern_bytes(300, 1, 7), b = testing::pattern_bytes(5, 9, 3);
  for (const auto& p : {a, base::Bytes{}, b}) {
    const auto f = encode_frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Both ends are included, so the whole stream also comes once behind an empty piece and once
  // before one.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Reader r;
    std::vector<base::Bytes> reads;
    base::Bytes out(1000);
    const base::ConstByteSpan all(stream);
    for (const auto piece : {all.first(cut), all.subspan(cut)}) {
      r.feed(piece);
      for (auto step = r.read(out); step.kind == Reader::Kind::Data; step = r.read(out))
        reads.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.n));
    }
    base::Bytes joined;
    for (const auto& x : reads) joined.insert(joined.end(), x.begin(), x.end());
    base::Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(joined, want);
    // One cut can break at most one payload in two, so three frames need at most 3 + 1 reads, even
    // if the empty one took a read of its own.
    EXPECT_LE(reads.size(), 4u);  // never more than a frame in one read
    for (const auto& x : reads) EXPECT_TRUE(x.size() <= a.size());
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_EQ(r.read(out).kind, Reader::Kind::NeedMore);
  }
}

TEST(GunReader, ReadsNeverSpanTwoFramesAndSmallBuffersTakeAFrameInParts) {
  Reader r;
  const auto one = encode_frame(hex("0102030405")), two = encode_frame(hex("0607"));
  r.feed(one);
  // Both frames are in before the first read, so a short second read can come from the frame's end
  // and not from missing bytes.
  r.feed(two);
  base::Bytes out(3);
  auto s = r.read(out);
  EXPECT_EQ(s.n, 3u);
  s = r.read(out);
  EXPECT_EQ(s.n, 2u) << "the rest of the first frame, not the start of the second";
  EXPECT_EQ(base::Bytes(out.begin(), out.begin() + 2), hex("0405"));
  s = r.read(out);
  EXPECT_EQ(s.n, 2u);
  EXPECT_EQ(r.read({}).kind, Reader::Kind::NeedMore) << "nothing left, even for an empty read";
}

TEST(GunReader, StopsAtAVarintThatIsNoLengthAndReportsACutHeader) {
  Reader bad;
  bad.feed(hex("00 00000000 0a ffffffffffffffffff02"));
  base::Bytes out(8);
  EXPECT_EQ(bad.read(out).kind, Reader::Kind::Invalid);

  Reader cut;
  // The ff has its continuation bit set, so the varint is still open behind six whole fixed bytes:
  // more is needed, and the header counts as started.
  cut.feed(hex("00 00000000 0a ff"));
  const auto s = cut.read(out);
  EXPECT_EQ(s.kind, Reader::Kind::NeedMore);
  EXPECT_TRUE(s.started);

  Reader between;
  // Three bytes are fewer than the six fixed ones, so "started" stays false although some of a
  // header has come.
  between.feed(hex("00 0000"));
  EXPECT_FALSE(between.read(out).started);
}

}  // namespace
}  // namespace vexa::proto::gun
