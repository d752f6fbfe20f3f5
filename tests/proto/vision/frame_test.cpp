// Vision frames on the wire, the cutting of long writes, the command and
// padding rules, and the reader that takes frames apart, hostile input
// included.
#include "proto/vision/frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"

namespace vexa::proto::vision {
namespace {

using base::Bytes;
using base::ConstByteSpan;
using testing::hex;

// The sixteen bytes all differ, so a swapped, dropped or repeated byte of the id shows up in a
// comparison.
const UserId kId{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

Bytes id_bytes() { return Bytes(kId.begin(), kId.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame is an optional 16-byte id, a command byte, the content length and the padding length as
// big-endian 16-bit numbers, then the content and the padding. With the id and ten content bytes
// and no padding that makes 16 + 5 + 10 = 31.
TEST(VisionFrame, Layout) {
  const Bytes content(10, 0x61);
  const Bytes first = encode_padding_frame(content, Command::Continue, kId, {});
  EXPECT_EQ(first.size(), 31u);
  EXPECT_EQ(first, concat({id_bytes(), hex("00 000a 0000"), content}));
  // Without an id the frame starts at the command byte. The padding is the caller's own bytes, and
  // its length field (0002) is taken from them.
  const Bytes later = encode_padding_frame(content, Command::Direct, std::nullopt, hex("eeee"));
  EXPECT_EQ(later, concat({hex("02 000a 0002"), content, hex("eeee")}));
  Bytes joined = hex("abcd");
  // Appending must keep what the buffer already holds, and a frame with neither content nor
  // padding is still its five header bytes.
  append_padding_frame(joined, {}, Command::End, std::nullopt, {});
  EXPECT_EQ(joined, hex("abcd 01 0000 0000"));
}

// A write of `size` bytes with application-data record headers at `at`.
Bytes with_records(std::size_t size, std::initializer_list<std::size_t> at) {
  // The filler is zero so that no other place looks like a record header. Each offset needs two
  // more bytes after it inside the write.
  Bytes b(size, 0x00);
  for (const std::size_t i : at) b[i] = 0x17, b[i + 1] = 0x03, b[i + 2] = 0x03;
  return b;
}

// Each row lists the chunks a write falls into when next_chunk_size is asked again about what
// remains. 20000 bytes without records give three cuts of 4096, and the 7712 left are below 8171
// and go out whole. A record header moves the cut to itself when it is the last one and lies in
// reach: at 5000 it gives 5000, then 15000 bytes remain with the header at 0, where it no longer
// counts.
TEST(VisionFrame, Cutting) {
  struct Row {
    const char* name;
    Bytes write;
    std::vector<std::size_t> chunks;
  };
  // The row with headers at 5000 and 19990 shows that just the last header is considered: it is
  // too far, so the cut falls back to 4096 and not to the one at 5000. Offsets 21 and 8171 are
  // still accepted as cuts, 20 is not.
  for (const Row& row : {
           Row{"short", Bytes(8170, 0), {8170}},
           Row{"at the limit", Bytes(8171, 0), {4096, 4075}},
           Row{"no records", Bytes(20000, 0), {4096, 4096, 4096, 7712}},
           Row{"last record too far", with_records(20000, {5000, 19990}), {4096, 4096, 4096, 7712}},
           Row{"cut at the last record", with_records(20000, {5000}), {5000, 4096, 4096, 6808}},
           Row{"record at 0 is not a cut", with_records(9000, {0}), {4096, 4904}},
           Row{"record below 21", with_records(9000, {20}), {4096, 4904}},
           Row{"record at 21", with_records(9000, {21}), {21, 4096, 8979 - 4096}},
           Row{"record at 8171", with_records(9000, {8171}), {8171, 829}},
       }) {
    SCOPED_TRACE(row.name);
    std::vector<std::size_t> got;
    ConstByteSpan rest(row.write);
    while (!rest.empty()) {
      const std::size_t n = next_chunk_size(rest);
      // A chunk of zero bytes would leave the rest unchanged and the loop would never end, so the
      // test stops here instead.
      ASSERT_GT(n, 0u);
      got.push_back(n);
      rest = rest.subspan(n);
    }
    EXPECT_EQ(got, row.chunks);
  }
}

TEST(VisionFrame, CommandAndPadding) {
  // Inspection has ended with a suite that allows raw copying. The next state copies this one and
  // differs in direct_ok alone, so the two record rows show that this flag picks between Direct
  // and End.
  FilterState tls13;
  tls13.is_tls = tls13.is_tls12_plus = tls13.direct_ok = true;
  tls13.packets_left = 0;
  FilterState tls12 = tls13;
  tls12.direct_ok = false;
  FilterState undecided;
  // One packet of inspection is still left here and is_tls keeps its default of false, yet the row
  // below expects End: the padding stops before the count reaches zero.
  FilterState not_tls;
  not_tls.packets_left = 1;
  // The header announces 16 body bytes and two follow. An incomplete record still counts as one,
  // since the choice looks at the start of the chunk.
  const Bytes record = hex("170303 0010 aabb");
  const Bytes six = hex("170303 0010");
  struct Row {
    const char* name;
    Bytes chunk;
    FilterState filter;
    Command command;
  };
  for (const Row& row : {
           Row{"record, direct suite", record, tls13, Command::Direct},
           Row{"record, other suite", record, tls12, Command::End},
           Row{"six bytes are no record", six, tls13, Command::Continue},
           Row{"handshake, inspecting", hex("160303 0010 aa bb"), undecided, Command::Continue},
           Row{"not TLS, inspection over", hex("474554"), not_tls, Command::End},
           Row{"record before any TLS", record, undecided, Command::Continue},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(choose_command(row.chunk, row.filter), row.command);
  }
  // For TLS the base fills a chunk below 900 up to 900: 899 gives 1 and 100 gives 800, each with a
  // spread of 500. At 900 both are zero. Without TLS the base stays zero, and the spread is 256
  // for the small chunk and zero for the large one.
  struct Pad {
    std::size_t chunk;
    bool is_tls;
    std::size_t base;
    std::int64_t spread;
  };
  for (const Pad& p : {Pad{899, true, 1, 500}, Pad{100, true, 800, 500}, Pad{900, true, 0, 0}, Pad{100, false, 0, 256},
                       Pad{5000, false, 0, 0}}) {
    SCOPED_TRACE(p.chunk);
    const PaddingRule rule = padding_rule(p.chunk, p.is_tls);
    EXPECT_EQ(rule.base, p.base);
    EXPECT_EQ(rule.spread, p.spread);
  }
}

// What a whole run of the reader came to: the content joined over all steps, the mode at the end,
// the bytes taken, and the error message, empty when no step failed.
struct Deframed {
  Bytes content;
  Deframer::Mode mode = Deframer::Mode::Framed;
  std::size_t used = 0;
  std::string error;
};

// Feeds `in` in pieces of `piece` bytes.
Deframed deframe(const Bytes& in, std::size_t piece) {
  Deframer d(kId);
  Deframed out;
  ConstByteSpan rest(in);
  for (;;) {
    // A step may take less than it is offered. What it leaves stays at the front of rest and is
    // offered again with the bytes behind it.
    auto step = d.step(rest.first(std::min(piece, rest.size())));
    if (!step) {
      // Content gathered by earlier steps is kept on an error, which lets the hostile rows check
      // what was delivered before the refusal.
      out.error = step.error().message();
      break;
    }
    out.content.insert(out.content.end(), step->content.begin(), step->content.end());
    out.used += step->used;
    rest = rest.subspan(step->used);
    // Zero bytes taken means that the input is used up or that the reader has left framed mode, so
    // asking again would change nothing.
    if (step->used == 0) break;
  }
  out.mode = d.mode();
  return out;
}

TEST(VisionDeframer, Frames) {
  const Bytes response = hex("00 00");
  struct Row {
    const char* name;
    Bytes in;
    Bytes content;
    Deframer::Mode mode;
    std::size_t used;
  };
  const Bytes abc = hex("616263");
  for (const Row& row : {
           // The bytes taken are the response head (2), id and first header (21), content and
           // padding (3 + 2), the second header (5) and its content (1), 34 in all. The second
           // frame carries no id.
           Row{"continue then end", concat({response, id_bytes(), hex("00 0003 0002 616263 ffff 01 0001 0000 64")}),
               hex("61626364"), Deframer::Mode::Plain, 2 + 21 + 5 + 5 + 1},
           Row{"addons skipped", concat({hex("00 03 aabbcc"), id_bytes(), hex("02 0003 0000"), abc, hex("9999")}), abc,
               Deframer::Mode::Direct, 5 + 21 + 3},
           Row{"empty frame then next",
               concat({response, id_bytes(), hex("00 0000 0000 01 0000 0000")}),
               {},
               Deframer::Mode::Plain,
               2 + 21 + 5},
           Row{"waits inside padding", concat({response, id_bytes(), hex("00 0001 0004 61 0000")}), hex("61"),
               Deframer::Mode::Framed, 2 + 21 + 1 + 2},
       }) {
    SCOPED_TRACE(row.name);
    // Single bytes split every field, and 4096 hands over the whole input at once. Content, mode
    // and count must not depend on the pieces.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      const Deframed got = deframe(row.in, piece);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.content, row.content);
      EXPECT_EQ(got.mode, row.mode);
      EXPECT_EQ(got.used, row.used);
    }
  }
}

TEST(VisionDeframer, HostileInput) {
  Bytes other_id = id_bytes();
  // Just the last byte differs, so a comparison that stops short of sixteen bytes would let this
  // id through.
  other_id[15] = 0x00;
  struct Row {
    const char* name;
    Bytes in;
    Bytes content;
    std::string error;
  };
  // An unknown command is reported after its frame's content has been handed over, so command 7
  // still yields its two bytes. The id is refused before any content.
  for (const Row& row : {
           Row{"response version", hex("01 00"), {}, "unexpected response version"},
           Row{"unknown user id",
               concat({hex("00 00"), other_id, hex("00 0000 0000")}),
               {},
               "XTLS Vision server responded unknown UUID: 00112233445566778899aabbccddee00"},
           Row{"unknown command after its content", concat({hex("00 00"), id_bytes(), hex("07 0002 0001 6162 00")}),
               hex("6162"), "XTLS Vision read unknown command: 7"},
           Row{"largest command",
               concat({hex("00 00"), id_bytes(), hex("ff 0000 0000")}),
               {},
               "XTLS Vision read unknown command: 255"},
       }) {
    SCOPED_TRACE(row.name);
    const Deframed got = deframe(row.in, 3);
    EXPECT_EQ(got.error, row.error);
    EXPECT_EQ(got.content, row.content);
  }
}

// A caller has to tell a stream that ends between frames from one cut inside a header. One byte of
// the two-byte response head counts as inside; both bytes, or a finished frame header, do not.
TEST(VisionDeframer, StateAtTheEndOfInput) {
  Deframer d(kId);
  EXPECT_FALSE(d.inside_header());
  ASSERT_TRUE(d.step(hex("00")));
  EXPECT_TRUE(d.inside_header());
  ASSERT_TRUE(d.step(hex("00")));
  EXPECT_FALSE(d.inside_header());
  const Bytes head = concat({id_bytes(), hex("00 0005 0000")});
  auto taken = d.step(head);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->used, head.size());
  EXPECT_FALSE(d.inside_header());
  // The header announced five content bytes and none has come, so an end of input here would still
  // be short by five, though inside_header is false.
  EXPECT_EQ(d.content_left(), 5u);
  // After the switch nothing more is taken: the rest is the caller's.
  Deframer e(kId);
  const Bytes ended = concat({hex("00 00"), id_bytes(), hex("01 0000 0000 aabb")});
  std::size_t used = 0;
  for (;;) {
    auto s = e.step(ConstByteSpan(ended).subspan(used));
    ASSERT_TRUE(s);
    if (s->used == 0) break;
    used += s->used;
  }
  // The response head and the End frame are 2 + 21 bytes. The two bytes behind them are left
  // untouched for the caller to pass on as they are.
  EXPECT_EQ(used, ended.size() - 2);
  EXPECT_EQ(e.mode(), Deframer::Mode::Plain);
}

}  // namespace
}  // namespace vexa::proto::vision
