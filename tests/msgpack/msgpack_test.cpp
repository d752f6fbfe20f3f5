/*
 * Checks the MessagePack writer, reader and UTF-8 test against bytes spelled out in hex. Writer
 * tests run one or more calls on a fresh writer and compare all its output, or its header and
 * length, while the reported sizes must agree with what was written. Reader tests put a new reader
 * over each input and look at the value, at success or failure, and in places at where the reader
 * stopped. The tables sit on the edges where the encoding changes form, and refused inputs stand
 * beside accepted ones.
 */
#include "msgpack/msgpack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace vexa::msgpack {
namespace {

using V = std::vector<std::uint8_t>;

using vexa::testing::hex;

template <class F>
V written(F&& f) {
  MsgpackWriter w;
  f(w);
  return w.take();
}

TEST(MsgpackWriter, PicksTheSmallestForm) {
  // Values come in pairs around each change of width. Non-negative ones take the unsigned forms
  // even through write_sint: 128 is cc 80, not a signed 16-bit form. Negative ones are two's
  // complement: -33 no longer fits the single byte, so it becomes d0 df, where 0xdf is 256 - 33.
  const struct {
    std::int64_t v;
    const char* bytes;
  } sints[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295LL, "ce ff ff ff ff"},
      {4294967296LL, "cf 00 00 00 01 00 00 00 00"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648LL, "d2 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
  };
  for (const auto& c : sints) EXPECT_EQ(written([&](auto& w) { w.write_sint(c.v); }), hex(c.bytes)) << c.v;
  // This value is above INT64_MAX, so the signed table cannot hold it.
  EXPECT_EQ(written([](auto& w) { w.write_uint(0xffffffffffffffffull); }), hex("cf ff ff ff ff ff ff ff ff"));

  // Arrays and maps have no 8-bit count form, so 16 goes straight from the one-byte header to a
  // 16-bit count. Strings do have one, which is why 32 gives d9 20 in the next table.
  const struct {
    std::uint32_t n;
    const char *array, *map;
  } headers[] = {{0, "90", "80"},
                 {15, "9f", "8f"},
                 {16, "dc 00 10", "de 00 10"},
                 {65535, "dc ff ff", "de ff ff"},
                 {65536, "dd 00 01 00 00", "df 00 01 00 00"}};
  for (const auto& c : headers) {
    EXPECT_EQ(written([&](auto& w) { w.write_array_len(c.n); }), hex(c.array)) << c.n;
    EXPECT_EQ(written([&](auto& w) { w.write_map_len(c.n); }), hex(c.map)) << c.n;
  }

  const struct {
    std::size_t len;
    const char* header;
  } strs[] = {{0, "a0"}, {31, "bf"}, {32, "d9 20"}, {255, "d9 ff"}, {256, "da 01 00"}, {65536, "db 00 01 00 00"}};
  for (const auto& c : strs) {
    const V out = written([&](auto& w) { w.write_str(std::string(c.len, 'x')); });
    const V h = hex(c.header);
    // Stops the test on a wrong length, since the slice below would run past the end of a shorter
    // output.
    ASSERT_EQ(out.size(), h.size() + c.len);
    EXPECT_EQ(V(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(h.size())), h) << c.len;
    EXPECT_EQ(MsgpackWriter::str_size(c.len), out.size());
  }

  // Bytes go out as an array of integers, not as a bin value, so those from 0x80 up need a cc
  // marker. Here that makes 1 header + 4 bytes + 2 markers = 7, and byte_array_size has to count
  // the markers too.
  const V bytes = {0x00, 0x7f, 0x80, 0xff};
  const V out = written([&](auto& w) { w.write_byte_array(bytes); });
  EXPECT_EQ(out, hex("94 00 7f cc 80 cc ff"));
  EXPECT_EQ(MsgpackWriter::byte_array_size(bytes), out.size());
}

// Byte arrays are copied a word at a time where no byte needs a marker:
// every length around the word size and both header forms, with marked
// bytes first, last, alone and everywhere, against the plain byte rule.
TEST(MsgpackWriter, ByteArraysMatchTheByteRuleAtEveryLength) {
  // The header comes from the writer itself, so this is an independent check of the elements only;
  // the header forms have their own table above.
  const auto by_rule = [](const V& in) {
    MsgpackWriter w;
    w.write_array_len(static_cast<std::uint32_t>(in.size()));
    V out(w.bytes().begin(), w.bytes().end());
    for (std::uint8_t b : in) {
      if (b >= 0x80) out.push_back(0xcc);
      out.push_back(b);
    }
    return out;
  };
  // 15 and 16 lie on either side of the one-byte header, and 70000 needs the 32-bit count.
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 31u, 65u, 70000u}) {
    for (int pattern = 0; pattern < 5; ++pattern) {
      V in(len, 'a');
      for (std::size_t i = 0; i < len; ++i) {
        // Pattern 0 marks nothing, 1 the first byte, 2 the last, 3 the middle one and 4 all of
        // them. At length 1, patterns 1 to 4 come to the same input.
        const bool marked = pattern == 1   ? i == 0
                            : pattern == 2 ? i + 1 == len
                            : pattern == 3 ? i == len / 2
                                           : pattern == 4;
        // Stays within 0x80 to 0xff, so a marker is due each time, and the changing values show up
        // bytes that land in the wrong place.
        if (marked) in[i] = static_cast<std::uint8_t>(0x80 + i % 128);
      }
      const V out = written([&](auto& w) {
        w.write_str("x");  // an odd start, so the words are not aligned
        w.write_byte_array(in);
      });
      V want = hex("a1 78");
      const V rule = by_rule(in);
      want.insert(want.end(), rule.begin(), rule.end());
      EXPECT_EQ(out, want) << "length " << len << ", pattern " << pattern;
      EXPECT_EQ(MsgpackWriter::byte_array_size(in), rule.size());
    }
  }
}

// What a reader of one target type makes of each input: the value, or a
// failure.
TEST(MsgpackReader, ScalarTargets) {
  // The value decides, not the width it was sent in: an eight-byte 16 is accepted, while d0 ff is
  // -1 and cd 01 00 is 256, both outside a byte.
  const struct {
    const char* in;
    int want;  // -1: fails
  } byte_values[] = {
      {"d0 05", 5}, {"d0 ff", -1}, {"cd 01 00", -1}, {"cf 00 00 00 00 00 00 00 10", 16},
      {"e0", -1},   {"7f", 127},   {"cc ff", 255},   {"d3 00 00 00 00 00 00 00 ff", 255},
      {"c0", -1},   {"a1 41", -1}, {"", -1},         {"cd 00", -1},
  };
  for (const auto& c : byte_values) {
    const V in = hex(c.in);
    MsgpackReader r(in);
    auto v = r.read_byte_value();
    ASSERT_EQ(v.has_value(), c.want >= 0) << c.in;
    if (v) {
      EXPECT_EQ(*v, c.want) << c.in;
    }
  }

  // cf 80 00... is 2^63, one more than INT64_MAX, and must fail rather than wrap to a negative
  // number. A float is refused even when it is zero.
  const struct {
    const char* in;
    bool ok;
    std::int64_t want;
  } ints[] = {
      {"cf 7f ff ff ff ff ff ff ff", true, INT64_MAX},
      {"cf 80 00 00 00 00 00 00 00", false, 0},
      {"d3 80 00 00 00 00 00 00 00", true, INT64_MIN},
      {"ca 00 00 00 00", false, 0},
      {"ff", true, -1},
      {"d1 ff 7f", true, -129},
      {"d2 80 00 00 00", true, -2147483648LL},
      {"c3", false, 0},
  };
  for (const auto& c : ints) {
    const V in = hex(c.in);
    MsgpackReader r(in);
    auto v = r.read_i64();
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.want) << c.in;
    }
  }
}

TEST(MsgpackReader, TextAndByteStrings) {
  // A bin value passes as text as long as its bytes are UTF-8; ed a0 80 encodes a surrogate and is
  // refused.
  const struct {
    const char* in;
    const char* text;  // null: fails
  } texts[] = {
      {"c4 02 68 69", "hi"},    {"a2 ff fe", nullptr}, {"a0", ""},
      {"d9 02 68 69", "hi"},    {"a3 68 69", nullptr}, {"a2 c3 a9", "\xc3\xa9"},
      {"a3 ed a0 80", nullptr}, {"92 68 69", nullptr}, {"d4 01 00", nullptr},
  };
  for (const auto& c : texts) {
    const V in = hex(c.in);
    MsgpackReader r(in);
    auto v = r.read_text();
    ASSERT_EQ(v.has_value(), c.text != nullptr) << c.in;
    if (v) {
      EXPECT_EQ(*v, c.text) << c.in;
    }
  }

  // Both a bin value and an array of integers are accepted, the integers in any width if each fits
  // a byte. A str is refused, even though text may come as bin.
  const struct {
    const char* in;
    bool ok;
    const char* bytes;
  } byte_strings[] = {
      {"c4 02 01 02", true, "01 02"},
      {"92 01 cc ff", true, "01 ff"},
      {"90", true, ""},
      {"c4 00", true, ""},
      {"a1 41", false, ""},
      {"92 01 d0 ff", false, ""},
      {"92 01", false, ""},
      {"c5 00 03 01 02", false, ""},
      {"92 d1 00 07 cd 00 08", true, "07 08"},
  };
  for (const auto& c : byte_strings) {
    const V in = hex(c.in);
    MsgpackReader r(in);
    auto v = r.read_byte_string();
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (v && c.ok) {
      EXPECT_EQ(*v, hex(c.bytes)) << c.in;
    }
  }
}

TEST(MsgpackReader, FixedSixteenBytes) {
  auto array_of = [](std::size_t n, const char* header) {
    V in = hex(header);
    for (std::size_t i = 0; i < n; ++i) in.push_back(static_cast<std::uint8_t>(i));
    return in;
  };
  auto bin_of = [](std::size_t n) {
    V in = {0xc4, static_cast<std::uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) in.push_back(static_cast<std::uint8_t>(0xa0 + i));
    return in;
  };
  // The two forms differ in strictness: an array must hold exactly 16 elements, while a bin may be
  // longer and loses its tail.
  const struct {
    V in;
    bool ok;
  } cases[] = {
      {array_of(15, "9f"), false},
      {array_of(16, "dc 00 10"), true},
      {array_of(17, "dc 00 11"), false},
      {bin_of(15), false},
      {bin_of(16), true},
      {bin_of(17), true},
  };
  for (const auto& c : cases) {
    MsgpackReader r(c.in);
    auto v = r.read_fixed16();
    EXPECT_EQ(v.has_value(), c.ok) << c.in.size();
    if (v) {
      EXPECT_EQ(r.position(), c.in.size()) << "a longer bin is passed over whole";
    }
  }
  // The bytes run from 0xa0 to 0xb0; the first sixteen are kept, ending at 0xaf, and the last is
  // dropped.
  const V seventeen = bin_of(17);
  MsgpackReader r(seventeen);
  auto v = r.read_fixed16();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], 0xa0);
  EXPECT_EQ((*v)[15], 0xaf);
}

TEST(MsgpackReader, SkipsEveryWellFormedValueAndRefusesC1) {
  // An ext length does not count the type byte: c7 02 05 aa bb is length 2, type 5, then two bytes
  // of data.
  const struct {
    const char* in;
    bool ok;
  } cases[] = {
      {"d4 01 00", true},
      {"c7 02 05 aa bb", true},
      {"d8 01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", true},
      {"82 a1 61 91 c0 01 93 c2 c3 cb 00 00 00 00 00 00 00 00", true},
      {"c6 00 00 00 01 aa", true},
      {"92 01 c1", false},
      {"c1", false},
      {"81 c1 00", false},
      {"92 01", false},
      {"c7 05 01 aa", false},
      {"90", true},
      {"80", true},
      {"91 90", true},
  };
  for (const auto& c : cases) {
    V in = hex(c.in);
    // For "92 01" this byte becomes the missing second element, so that case fails on c1 and not
    // on the end of the input.
    in.push_back(0xc1);  // what follows the value stays unread
    MsgpackReader r(in);
    auto s = r.skip();
    EXPECT_EQ(s.has_value(), c.ok) << c.in;
    if (s) {
      EXPECT_EQ(r.position(), in.size() - 1) << c.in;
    }
  }
}

TEST(MsgpackReader, NestingStopsAtTheBudget) {
  // Gives depth - 1 one-element arrays around an empty one, so depth counts the innermost array
  // too and must be at least 1. 1023 levels pass and 1024 do not.
  auto nested = [](std::size_t depth) {
    V in(depth, 0x91);
    in.back() = 0x90;
    return in;
  };
  // Named: the reader views its input, it does not keep a copy.
  const V deepest = nested(1023);
  MsgpackReader ok(deepest);
  EXPECT_TRUE(ok.skip());
  const V too_deep = nested(1024);
  MsgpackReader bad(too_deep);
  auto r = bad.skip();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DecodeErrorKind::NestingLimit);
  // Siblings give their level back: a thousand side by side is no depth.
  V wide = {0xdc, 0x07, 0xd0};
  // The count 07 d0 is 2000, as many as the empty arrays added here and well above the depth that
  // is refused.
  wide.insert(wide.end(), 2000, 0x90);
  MsgpackReader flat(wide);
  EXPECT_TRUE(flat.skip());
}

TEST(MsgpackReader, HugeAnnouncedCountsReserveNothing) {
  // Each header promises 4G entries; the data ends at once. A reserve by the
  // announced count would throw or take gigabytes before noticing.
  for (const char* in : {"dd ff ff ff ff", "df ff ff ff ff", "dd ff ff ff ff 01 02"}) {
    const V bytes = hex(in);
    MsgpackReader a(bytes);
    EXPECT_FALSE(a.read_byte_string()) << in;
    MsgpackReader b(bytes);
    EXPECT_FALSE(b.skip()) << in;
  }
  const V bin = hex("c6 ff ff ff ff 00");
  MsgpackReader r(bin);
  EXPECT_FALSE(r.read_byte_string());
}

TEST(MsgpackReader, RecordKeysAndForms) {
  // Bit i of the result stands for names[i]. An array fills fields by position and may be short,
  // not long. A map key may be a name, as str or bin, or an unsigned index, in any order; a
  // repeated field fails. Unknown keys are passed over with their value: in "82 a1 78 92 80 90 01
  // 02" the key "x" and its nested array are skipped, then index 1 takes 2, giving 0b10. A skipped
  // value must still be well formed.
  constexpr std::string_view names[] = {"a", "b"};
  const struct {
    const char* in;
    bool ok;
    std::uint32_t present;
  } cases[] = {
      {"92 01 02", true, 0b11},
      {"91 01", true, 0b01},
      {"93 01 02 03", false, 0},
      {"82 a1 62 02 a1 61 01", true, 0b11},
      {"81 00 01", true, 0b01},
      {"81 cc 00 01", true, 0b01},
      {"81 d0 00 01", false, 0},
      {"81 c4 01 62 02", true, 0b10},
      {"82 a1 61 01 a1 61 01", false, 0},
      {"82 a1 78 92 80 90 01 02", true, 0b10},
      {"81 05 c0", true, 0},
      {"81 a1 78 c1", false, 0},
      {"81 c0 01", false, 0},
      {"c4 00", false, 0},
      {"81 ff 01", false, 0},
  };
  for (const auto& c : cases) {
    const V in = hex(c.in);
    MsgpackReader r(in);
    std::int64_t fields[2] = {};
    // Reads from the same reader that read_record is walking, so it must consume exactly the
    // field's one value; otherwise the next key would be read from the wrong place.
    auto present = r.read_record(names, [&](std::size_t i) -> Decoded<void> {
      auto v = r.read_i64();
      if (!v) return std::unexpected(v.error());
      fields[i] = *v;
      return {};
    });
    EXPECT_EQ(present.has_value(), c.ok) << c.in;
    if (present && c.ok) {
      EXPECT_EQ(*present, c.present) << c.in;
    }
  }
}

TEST(MsgpackUtf8, RefusesIllFormedSequences) {
  // f4 8f bf bf is U+10FFFF, the last code point, and f4 90 80 80 would be the one after it. c0 80
  // and e0 80 80 are overlong forms of zero, and ed a0 80 is the surrogate U+D800.
  const struct {
    const char* in;
    bool ok;
  } cases[] = {
      {"", true},
      {"41", true},
      {"c3 a9", true},
      {"e2 82 ac", true},
      {"f0 9f 98 80", true},
      {"f4 8f bf bf", true},
      {"c0 80", false},
      {"e0 80 80", false},
      {"ed a0 80", false},
      {"f4 90 80 80", false},
      {"f5 80 80 80", false},
      {"c3", false},
      {"e2 82", false},
      {"80", false},
      {"ff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(hex(c.in)), c.ok) << c.in;
}

}  // namespace
}  // namespace vexa::msgpack
