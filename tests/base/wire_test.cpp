/*
 * Checks the byte-order loads and stores and the reader and writer for binary fields. The reader
 * walks a span from a given position and moves on only when a read succeeds; the writer appends to
 * a buffer its caller owns. Failures come back as a WireError holding a kind, an offset, the size
 * wanted and the size available, which the tests compare whole. The last test joins both halves by
 * reading back what the writer produced.
 */
#include "base/wire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>

namespace vexa::base {
namespace {

using namespace wire;

// Fixed byte patterns whose high bits are set in every byte, so that a load
// that sign-extends or keeps host order shows.
TEST(WireLoadStore, ExplicitByteOrderOfEveryWidth) {
  const Bytes b{0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8};
  EXPECT_EQ(load_be16(b), 0x8192u);
  EXPECT_EQ(load_le16(b), 0x9281u);
  EXPECT_EQ(load_be24(b), 0x8192A3u);
  EXPECT_EQ(load_be32(b), 0x8192A3B4u);
  EXPECT_EQ(load_le32(b), 0xB4A39281u);
  EXPECT_EQ(load_be64(b), 0x8192A3B4C5D6E7F8ull);
  EXPECT_EQ(load_le64(b), 0xF8E7D6C5B4A39281ull);

  // Stores write into bytes that already exist, so the buffer gets its full size first.
  Bytes out(8, 0);
  store_be64(out, 0x8192A3B4C5D6E7F8ull);
  EXPECT_EQ(out, b);
  store_le64(out, 0xF8E7D6C5B4A39281ull);
  EXPECT_EQ(out, b);
  store_be32(out, 0x01020304u);
  store_le32(ByteSpan(out).subspan(4), 0x01020304u);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 4, 3, 2, 1}));
  store_be16(out, 0xFFFE);
  store_le16(ByteSpan(out).subspan(2), 0xFFFE);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0xFF, 0xFE, 0xFE, 0xFF}));
  // Stores touch only their own width.
  EXPECT_EQ(out[4], 4);
  // The value has 32 bits but only the low three bytes are written; the top FF is dropped. The FF
  // expected at index 3 is left from the le16 store, and the final 1 from the earlier le32 store,
  // so both neighbours are shown untouched.
  store_be24(ByteSpan(out).subspan(4), 0xFF8192A3u);
  EXPECT_EQ(Bytes(out.begin() + 3, out.end()), (Bytes{0xFF, 0x81, 0x92, 0xA3, 1}));
}

TEST(WireLoadStore, UsableInConstantExpressions) {
  // The static_assert below makes the compiler run this lambda, so a load or store built on memcpy
  // or reinterpret_cast would stop the build.
  constexpr auto roundtrip = [] {
    std::array<std::uint8_t, 4> a{};
    store_be32(a, 0xDEADBEEF);
    return load_be32(a) == 0xDEADBEEF && a[0] == 0xDE && load_le32(a) == 0xEFBEADDE;
  };
  static_assert(roundtrip());
  SUCCEED();
}

TEST(WireReader, ReadsFieldsInOrder) {
  // Each byte is its offset plus one, so a wrong value tells where the read really began. The
  // first seven reads take 1+2+3+4+2+4+8 = 24 of the 26 bytes, which is why their results are
  // dereferenced unchecked.
  const Bytes b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A};
  WireReader r(b);
  EXPECT_EQ(*r.u8(), 0x01u);
  EXPECT_EQ(*r.be16(), 0x0203u);
  EXPECT_EQ(*r.be24(), 0x040506u);
  EXPECT_EQ(*r.be32(), 0x0708090Au);
  EXPECT_EQ(*r.le16(), 0x0C0Bu);
  EXPECT_EQ(*r.le32(), 0x100F0E0Du);
  EXPECT_EQ(*r.be64(), 0x1112131415161718ull);
  EXPECT_EQ(r.pos(), 24u);
  EXPECT_EQ(r.remaining(), 2u);
  // Looking at the rest does not consume it: the le16 read that follows still gets the same two
  // bytes.
  EXPECT_EQ(Bytes(r.rest().begin(), r.rest().end()), (Bytes{0x19, 0x1A}));
  EXPECT_EQ(*r.le16(), 0x1A19u);
  EXPECT_TRUE(r.at_end());
  auto past = r.u8();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), (WireError{WireErrorKind::Short, 26, 1, 0}));
}

TEST(WireReader, PrefixedFields) {
  // A prefix counts only the bytes after itself. The final 0 is a field of no bytes, which must
  // succeed with an empty span and not be taken for the end of input.
  const Bytes b{3, 'a', 'b', 'c', 0x00, 0x02, 'x', 'y', 0};
  WireReader r(b);
  auto one = r.u8_prefixed();
  ASSERT_TRUE(one);
  EXPECT_EQ(std::string(one->begin(), one->end()), "abc");
  auto two = r.be16_prefixed();
  ASSERT_TRUE(two);
  EXPECT_EQ(std::string(two->begin(), two->end()), "xy");
  auto empty = r.u8_prefixed();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(r.at_end());
}

// Each hostile input is read by one operation; it must fail with the
// error given (offset, wanted, available) and leave the position where
// the operation started, however large the declared lengths or offsets.
TEST(WireReader, HostileInputs) {
  using Op = std::function<WireResult<>(WireReader&)>;
  // The operations return different value types. This wrapper discards the value and passes on the
  // error, so that all of them fit one table column.
  const auto drop = [](auto f) -> Op {
    return [f](WireReader& r) -> WireResult<> {
      auto v = f(r);
      if (!v) return std::unexpected(v.error());
      return {};
    };
  };
  const Op u8 = drop([](WireReader& r) { return r.u8(); });
  const Op be16 = drop([](WireReader& r) { return r.be16(); });
  const Op be24 = drop([](WireReader& r) { return r.be24(); });
  const Op be64 = drop([](WireReader& r) { return r.be64(); });
  const Op le32 = drop([](WireReader& r) { return r.le32(); });
  const Op p8 = drop([](WireReader& r) { return r.u8_prefixed(); });
  const Op p16 = drop([](WireReader& r) { return r.be16_prefixed(); });
  // Run from position 1, where adding this count to the position would wrap to 0 and slip past a
  // check written as position plus count against size.
  const Op take_all = drop([](WireReader& r) { return r.take(std::numeric_limits<std::size_t>::max()); });
  const Op peek_big = drop([](WireReader& r) { return r.peek(std::numeric_limits<std::size_t>::max() - 1); });
  constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* what;
    Bytes bytes;
    // Where the reader starts, which may lie past the end. The available count must then be 0:
    // subtracting 9 from a size of 3 would wrap to a huge number.
    std::size_t offset;
    Op op;
    // For a prefixed field whose body is short, the offset is that of the body, not of the prefix.
    // FF 'a' 'b' reports 255 wanted at offset 1 with 2 left, while the reader itself stays at 0.
    WireError want;
  } cases[] = {
      {"empty input, u8", {}, 0, u8, {WireErrorKind::Short, 0, 1, 0}},
      {"half a be16", {0x12}, 0, be16, {WireErrorKind::Short, 0, 2, 1}},
      {"two thirds of a be24", {1, 2}, 0, be24, {WireErrorKind::Short, 0, 3, 2}},
      {"seven eighths of a be64", {1, 2, 3, 4, 5, 6, 7}, 0, be64, {WireErrorKind::Short, 0, 8, 7}},
      {"le32 at an offset", {1, 2, 3, 4, 5}, 2, le32, {WireErrorKind::Short, 2, 4, 3}},
      {"offset past the end", {1, 2, 3}, 9, u8, {WireErrorKind::Short, 9, 1, 0}},
      {"offset at the largest size_t", {1, 2, 3}, kFar, be16, {WireErrorKind::Short, kFar, 2, 0}},
      {"u8 prefix longer than the input", {0xFF, 'a', 'b'}, 0, p8, {WireErrorKind::Short, 1, 255, 2}},
      {"u8 prefix alone", {0x01}, 0, p8, {WireErrorKind::Short, 1, 1, 0}},
      {"be16 prefix of 65535 with one byte", {0xFF, 0xFF, 'a'}, 0, p16, {WireErrorKind::Short, 2, 65535, 1}},
      {"be16 prefix cut", {0x00}, 0, p16, {WireErrorKind::Short, 0, 2, 1}},
      {"take of the largest size_t", {1, 2}, 1, take_all, {WireErrorKind::Short, 1, kFar, 1}},
      {"peek of nearly the largest size_t", {1}, 0, peek_big, {WireErrorKind::Short, 0, kFar - 1, 1}},
  };
  for (const auto& c : cases) {
    // The span ends before bytes that must never be seen.
    Bytes backing = c.bytes;
    // An overrun would land on these bytes and look like a success, as half a be16 would read
    // 12EE. They are real memory, so only the span's end can make the read fail.
    backing.insert(backing.end(), {0xEE, 0xEE, 0xEE});
    WireReader r(ConstByteSpan(backing).first(c.bytes.size()), c.offset);
    auto got = c.op(r);
    // Has to stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
    EXPECT_EQ(r.pos(), c.offset) << c.what;
  }
}

TEST(WireReader, ErrorTexts) {
  EXPECT_EQ((WireError{WireErrorKind::Short, 5, 4, 1}).message(), "wire: 4 bytes needed at offset 5, 1 left");
  // For TooLong the last two numbers are the field's length and the largest length its prefix can
  // express.
  EXPECT_EQ((WireError{WireErrorKind::TooLong, 3, 256, 255}).message(),
            "wire: field of 256 bytes at offset 3 exceeds its length prefix (255)");
}

TEST(WireWriter, FieldsAndLaterPatch) {
  // The byte already present shows that the writer appends and does not clear the buffer.
  Bytes out{0xAA};
  WireWriter w(out);
  w.u8(1).be16(0x0203).be32(0x04050607).le16(0x0908).le32(0x0D0C0B0A).be64(0x0E0F101112131415ull);
  w.le64(0x1D1C1B1A19181716ull).bytes(std::string_view("hi")).be24(0x1E1F20);
  // Keeps a position and not a view, because the appends that follow may move the buffer's
  // storage. The place is looked up again with at() once the body is written and its length of 3
  // is known.
  const std::size_t len_at = w.size();
  w.be16(0);
  w.bytes(Bytes{7, 7, 7});
  store_be16(w.at(len_at, 2), 3);
  Bytes want{0xAA, 1,    2,    3,    4,    5,    6,    7,    8,    9,    0x0A, 0x0B, 0x0C, 0x0D,
             0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
             0x1C, 0x1D, 'h',  'i',  0x1E, 0x1F, 0x20, 0,    3,    7,    7,    7};
  EXPECT_EQ(out, want);
}

TEST(WireWriter, PrefixLimits) {
  // Each prefix width is tried empty, at its largest length and one byte beyond.
  struct Case {
    std::size_t len;
    bool wide;
    bool fits;
  } cases[] = {{0, false, true}, {255, false, true},  {256, false, false},
               {0, true, true},  {65535, true, true}, {65536, true, false}};
  for (const auto& c : cases) {
    const std::string field(c.len, 'x');
    Bytes out{0x55};
    WireWriter w(out);
    auto r = c.wide ? w.be16_prefixed(field) : w.u8_prefixed(field);
    EXPECT_EQ(r.has_value(), c.fits) << c.len;
    if (!c.fits) {
      // Offset 1 is where the field would have begun, just after the byte already in the buffer.
      EXPECT_EQ(r.error(), (WireError{WireErrorKind::TooLong, 1, c.len, c.wide ? 65535u : 255u})) << c.len;
      // The length must be checked before anything is appended; otherwise a refused field would
      // leave its prefix behind.
      EXPECT_EQ(out, Bytes{0x55}) << "nothing written for " << c.len;
      continue;
    }
    const std::size_t head = c.wide ? 2 : 1;
    ASSERT_EQ(out.size(), 1 + head + c.len);
    // Starts at 1 to skip the 0x55 that was there before the field.
    WireReader back(out, 1);
    auto body = c.wide ? back.be16_prefixed() : back.u8_prefixed();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), c.len);
  }
}

}  // namespace
}  // namespace vexa::base
