/*
 * Encodes and decodes MessagePack. The writer appends to a growing buffer, choosing the shortest
 * form for each integer and length, and the size functions must agree with it byte for byte. The
 * reader moves a cursor over the input: it takes a marker, then a big-endian number or a view of
 * the payload, and reports failures with a kind and a byte offset. Entering a container spends one
 * unit of a nesting budget, which leave returns once the elements are read.
 */
#include "msgpack/msgpack.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/wire.hpp"

namespace vexa::msgpack {

namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The markers of bin 8, 16 and 32, whose lengths take 1, 2 and 4 bytes, so the width is 1 << (b -
// 0xc4).
bool is_bin_marker(std::uint8_t b) { return b >= 0xc4 && b <= 0xc6; }

}  // namespace

std::string DecodeError::text() const {
  const char* what = "unexpected marker";
  switch (kind) {
    case DecodeErrorKind::EndOfDataAtMarker: what = "end of data at a marker"; break;
    case DecodeErrorKind::EndOfDataInValue: what = "end of data inside a value"; break;
    case DecodeErrorKind::UnexpectedMarker: what = "unexpected marker"; break;
    case DecodeErrorKind::OutOfRange: what = "value out of range"; break;
    case DecodeErrorKind::WrongLength: what = "wrong length"; break;
    case DecodeErrorKind::InvalidUtf8: what = "invalid UTF-8"; break;
    case DecodeErrorKind::DuplicateField: what = "duplicate field"; break;
    case DecodeErrorKind::MissingField: what = "missing field"; break;
    case DecodeErrorKind::TooManyElements: what = "too many elements"; break;
    case DecodeErrorKind::NestingLimit: what = "nesting limit"; break;
  }
  return std::string(what) + " at byte " + std::to_string(offset);
}

// Strict UTF-8; an empty string passes. The lead byte sets the length and the range of the second
// byte, which is where the special cases fall. For example, ed a0 80 (a surrogate) fails because
// a0 is above 9f, while e2 82 ac passes.
bool is_utf8(Bytes s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      // Continuation bytes without a lead, c0 and c1 (which could only start overlong forms), and
      // f5 to ff.
      return false;
    }
    // Must come before the reads below, which would run past a sequence cut off at the end.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// ---- writer ----

void MsgpackWriter::grow(std::size_t n) { out_.resize(std::max(out_.size() * 2, len_ + n)); }

// room makes space but does not move len_; each writer adds what it wrote. For example, 300 with
// marker 0xcd and width 2 becomes cd 01 2c.
void MsgpackWriter::put_be(std::uint8_t marker, std::uint64_t v, unsigned width) {
  std::uint8_t* p = room(1 + width);
  *p++ = marker;
  for (unsigned k = width; k > 0; --k) *p++ = static_cast<std::uint8_t>(v >> (8 * (k - 1)));
  len_ += 1 + width;
}

void MsgpackWriter::put_byte(std::uint8_t b) {
  *room(1) = b;
  ++len_;
}

// Needs 5 writable bytes at p and returns the end of what it wrote. The 32-bit marker directly
// follows the 16-bit one for arrays (dc, dd) and maps (de, df). An array of 20 gives dc 00 14.
std::uint8_t* MsgpackWriter::put_header(std::uint8_t* p, std::uint32_t n, std::uint8_t fix, std::uint8_t marker16) {
  if (n < 16) {
    *p++ = static_cast<std::uint8_t>(fix + n);
  } else if (n <= 0xffff) {
    *p++ = marker16;
    base::wire::store_be16({p, 2}, static_cast<std::uint16_t>(n));
    p += 2;
  } else {
    *p++ = static_cast<std::uint8_t>(marker16 + 1);
    base::wire::store_be32({p, 4}, n);
    p += 4;
  }
  return p;
}

// Reserves the longest header but counts only the bytes used; the next write starts right after
// them.
void MsgpackWriter::write_array_len(std::uint32_t n) {
  std::uint8_t* const p = room(5);
  len_ += static_cast<std::size_t>(put_header(p, n, 0x90, 0xdc) - p);
}

// n counts pairs, so 2 * n values must follow: 3 pairs give the single byte 83.
void MsgpackWriter::write_map_len(std::uint32_t n) {
  std::uint8_t* const p = room(5);
  len_ += static_cast<std::size_t>(put_header(p, n, 0x80, 0xde) - p);
}

// The one-byte header reaches 31 here, not 15 as for containers. A string of 40 bytes starts with
// d9 28.
void MsgpackWriter::write_str(std::string_view bytes) {
  const std::size_t len = bytes.size();
  if (len < 32) put_byte(static_cast<std::uint8_t>(0xa0 + len));
  else if (len <= 0xff) put_be(0xd9, len, 1);
  else if (len <= 0xffff) put_be(0xda, len, 2);
  else put_be(0xdb, len, 4);
  write_raw({reinterpret_cast<const std::uint8_t*>(bytes.data()), len});
}

void MsgpackWriter::write_raw(Bytes bytes) {
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (bytes.empty()) return;
  std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  len_ += bytes.size();
}

void MsgpackWriter::write_uint(std::uint64_t v) {
  if (v < 128) put_byte(static_cast<std::uint8_t>(v));
  else if (v <= 0xff) put_be(0xcc, v, 1);
  else if (v <= 0xffff) put_be(0xcd, v, 2);
  else if (v <= 0xffffffffu) put_be(0xce, v, 4);
  else put_be(0xcf, v, 8);
}

// Values from zero up share the unsigned forms, so 200 is cc c8. Negative ones keep the low bytes
// of their two's complement: -5 is fb and -200 is d1 ff 38.
void MsgpackWriter::write_sint(std::int64_t v) {
  if (v >= 0) return write_uint(static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) put_byte(static_cast<std::uint8_t>(bits));
  else if (v >= -128) put_be(0xd0, bits, 1);
  else if (v >= -32768) put_be(0xd1, bits, 2);
  else if (v >= -2147483648LL) put_be(0xd2, bits, 4);
  else put_be(0xd3, bits, 8);
}

void MsgpackWriter::write_byte_array(Bytes bytes) {
  const std::size_t n = bytes.size();
  // The worst case: the longest header and two bytes for each element. The loops below store
  // without further checks and rely on it.
  std::uint8_t* const start = room(5 + 2 * n);
  std::uint8_t* p = put_header(start, static_cast<std::uint32_t>(n), 0x90, 0xdc);
  const std::uint8_t* s = bytes.data();
  // A byte below 0x80 is its own positive fixint, so eight of them (host
  // names are all such) are copied as one word; a byte of 0x80 or more gets
  // the uint 8 marker before it. The marker is always stored and the byte
  // put over it or after it, which spares a branch per byte. The word test
  // does not depend on byte order.
  const auto one = [&p](std::uint8_t b) {
    // For 0x41 high is 0, so the byte replaces the marker and p moves by 1; for 0x90 it is 1,
    // giving cc 90 and a move of 2.
    const unsigned high = b >> 7;
    p[0] = 0xcc;
    p[high] = b;
    p += 1 + high;
  };
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // Goes through memcpy because s + i need not be aligned for a 64-bit load.
    std::memcpy(&w, s + i, 8);
    if ((w & kHigh) == 0) {
      std::memcpy(p, &w, 8);
      p += 8;
    } else {
      for (std::size_t k = 0; k < 8; ++k) one(s[i + k]);
    }
  }
  // The last few bytes: when the word that ends the array needs no marker,
  // it is stored over the end of what is written, which holds the same
  // bytes for the part it shares (unmarked bytes are written as they are).
  if (i < n && n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s + n - 8, 8);
    if ((w & kHigh) == 0) {
      // With n = 11 and i = 8, the word holds bytes 3 to 10 and is stored 5 bytes before p: bytes
      // 3 to 7 are rewritten unchanged and 8 to 10 are new.
      std::memcpy(p - (8 - (n - i)), &w, 8);
      p += n - i;
      i = n;
    }
  }
  // Left for arrays shorter than 8 and for a last word that needs a marker.
  for (; i < n; ++i) one(s[i]);
  len_ += static_cast<std::size_t>(p - start);
}

// fix_limit is the first count that no longer fits the one-byte form, 16 for arrays. The steps
// must match put_header.
std::size_t MsgpackWriter::header_size(std::uint32_t n, std::uint32_t fix_limit) {
  if (n < fix_limit) return 1;
  return n <= 0xffff ? 3 : 5;
}

// Must follow write_str's thresholds: 40 bytes take 42.
std::size_t MsgpackWriter::str_size(std::size_t len) {
  if (len < 32) return 1 + len;
  if (len <= 0xff) return 2 + len;
  if (len <= 0xffff) return 3 + len;
  return 5 + len;
}

std::size_t MsgpackWriter::byte_array_size(Bytes bytes) {
  std::size_t n = header_size(static_cast<std::uint32_t>(bytes.size()), 16) + bytes.size();
  // Each byte of 0x80 or more adds its marker, so the array {0x41, 0x90} takes 1 + 2 + 1 = 4
  // bytes.
  for (std::uint8_t b : bytes) n += b >> 7;
  return n;
}

// ---- reader ----

Decoded<MsgpackReader::Marker> MsgpackReader::next_marker() {
  if (pos_ >= input_.size()) return std::unexpected(fail(DecodeErrorKind::EndOfDataAtMarker, pos_));
  Marker m{input_[pos_], pos_};
  ++pos_;
  return m;
}

// value_offset is where the value's marker stood, so an error points at the value and not into it.
Decoded<std::uint64_t> MsgpackReader::read_be(unsigned width, std::size_t value_offset) {
  if (remaining() < width) return std::unexpected(fail(DecodeErrorKind::EndOfDataInValue, value_offset));
  std::uint64_t v = 0;
  for (unsigned k = 0; k < width; ++k) v = (v << 8) | input_[pos_ + k];
  pos_ += width;
  return v;
}

Decoded<Bytes> MsgpackReader::take(std::uint64_t n, std::size_t value_offset) {
  // Compared while n is still 64 bits wide, so a huge claimed length cannot shrink in the cast.
  // The result is a view and lives only as long as the input.
  if (n > remaining()) return std::unexpected(fail(DecodeErrorKind::EndOfDataInValue, value_offset));
  Bytes out = input_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Decoded<void> MsgpackReader::enter(std::size_t offset) {
  // Counts down before testing: a budget of 3 admits two nested containers and refuses the third.
  // On refusal the unit stays spent.
  if (--budget_ == 0) return std::unexpected(fail(DecodeErrorKind::NestingLimit, offset));
  return {};
}

// The value is a 64-bit two's complement pattern, and negative tells how to read it. Any marker of
// another type puts the cursor back, so the caller may try a different reading.
Decoded<MsgpackReader::Integer> MsgpackReader::read_integer() {
  auto m = next_marker();
  if (!m) return std::unexpected(m.error());
  const std::uint8_t b = m->byte;
  if (b < 0x80) return Integer{b, false};
  if (b >= 0xe0)
    return Integer{static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(b))), true};
  if (b >= 0xcc && b <= 0xcf) {
    auto v = read_be(1u << (b - 0xcc), m->offset);
    if (!v) return std::unexpected(v.error());
    return Integer{*v, false};
  }
  if (b >= 0xd0 && b <= 0xd3) {
    const unsigned width = 1u << (b - 0xd0);
    auto v = read_be(width, m->offset);
    if (!v) return std::unexpected(v.error());
    std::uint64_t x = *v;
    // For width 1 and x = 0x80 the top bit is set and the upper 56 bits are filled, giving -128.
    // Width 8 is left out because a shift by 64 is undefined.
    if (width < 8 && (x >> (8 * width - 1)) != 0) x |= ~std::uint64_t{0} << (8 * width);  // sign-extend
    // A signed form can hold a value of zero or more: d0 05 is a plain 5 and passes where unsigned
    // values are wanted.
    return Integer{x, (x >> 63) != 0};
  }
  pos_ = m->offset;
  return std::unexpected(fail(DecodeErrorKind::UnexpectedMarker, m->offset));
}

Decoded<std::uint8_t> MsgpackReader::read_byte_value() {
  const std::size_t at = pos_;
  auto v = read_integer();
  if (!v) return std::unexpected(v.error());
  // Judges the value and not its width, so cd 00 07 is accepted as 7.
  if (v->negative || v->value > 0xff) return std::unexpected(fail(DecodeErrorKind::OutOfRange, at));
  return static_cast<std::uint8_t>(v->value);
}

Decoded<std::int64_t> MsgpackReader::read_i64() {
  const std::size_t at = pos_;
  auto v = read_integer();
  if (!v) return std::unexpected(v.error());
  // Only an unsigned 64-bit form can get here; the cast would turn such a value negative.
  if (!v->negative && v->value > kI64Max) return std::unexpected(fail(DecodeErrorKind::OutOfRange, at));
  return static_cast<std::int64_t>(v->value);
}

// Has three results: an error, the payload, or an empty optional when the marker is of another
// type. In the last case the cursor has not moved, and callers rely on that to try another form.
Decoded<std::optional<Bytes>> MsgpackReader::take_payload(bool str_too) {
  if (pos_ >= input_.size()) return std::unexpected(fail(DecodeErrorKind::EndOfDataAtMarker, pos_));
  const std::size_t at = pos_;
  const std::uint8_t b = input_[pos_];
  std::uint64_t len = 0;
  if (str_too && b >= 0xa0 && b <= 0xbf) {
    ++pos_;
    len = b - 0xa0u;
  } else if ((str_too && b >= 0xd9 && b <= 0xdb) || is_bin_marker(b)) {
    ++pos_;
    auto v = read_be(1u << (is_bin_marker(b) ? b - 0xc4 : b - 0xd9), at);
    if (!v) return std::unexpected(v.error());
    len = *v;
  } else {
    return std::optional<Bytes>();
  }
  auto bytes = take(len, at);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<Bytes>(*bytes);
}

// The text is a view into the input, not a copy.
Decoded<std::string_view> MsgpackReader::read_text() {
  const std::size_t at = pos_;
  auto bytes = take_payload(true);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(fail(DecodeErrorKind::UnexpectedMarker, at));
  if (!is_utf8(**bytes)) return std::unexpected(fail(DecodeErrorKind::InvalidUtf8, at));
  return std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
}

// On success the caller must read all elements and then call leave. A map's count is in pairs.
Decoded<ContainerHeader> MsgpackReader::enter_container() {
  auto m = next_marker();
  if (!m) return std::unexpected(m.error());
  const std::uint8_t b = m->byte;
  ContainerHeader h;
  if (b >= 0x80 && b <= 0x8f) {
    h = {ContainerHeader::Kind::Map, b - 0x80u};
  } else if (b >= 0x90 && b <= 0x9f) {
    h = {ContainerHeader::Kind::Array, b - 0x90u};
  } else if (b == 0xdc || b == 0xdd || b == 0xde || b == 0xdf) {
    // The odd markers, dd and df, carry a 32-bit count; the even ones, dc and de, a 16-bit one.
    auto v = read_be((b & 1) != 0 ? 4 : 2, m->offset);
    if (!v) return std::unexpected(v.error());
    h = {b >= 0xde ? ContainerHeader::Kind::Map : ContainerHeader::Kind::Array, static_cast<std::uint32_t>(*v)};
  } else {
    pos_ = m->offset;
    return std::unexpected(fail(DecodeErrorKind::UnexpectedMarker, m->offset));
  }
  if (auto e = enter(m->offset); !e) return std::unexpected(e.error());
  return h;
}

Decoded<std::uint32_t> MsgpackReader::enter_map() {
  const std::size_t at = pos_;
  auto h = enter_container();
  if (!h) return std::unexpected(h.error());
  // By now the header is consumed and the budget charged, so a mismatch cannot be retried as
  // another type.
  if (h->kind != ContainerHeader::Kind::Map) return std::unexpected(fail(DecodeErrorKind::UnexpectedMarker, at));
  return h->count;
}

Decoded<std::uint32_t> MsgpackReader::enter_array() {
  const std::size_t at = pos_;
  auto h = enter_container();
  if (!h) return std::unexpected(h.error());
  if (h->kind != ContainerHeader::Kind::Array) return std::unexpected(fail(DecodeErrorKind::UnexpectedMarker, at));
  return h->count;
}

// Takes either a bin or an array of integers, the form write_byte_array produces.
Decoded<std::vector<std::uint8_t>> MsgpackReader::read_byte_string(std::size_t reserve_cap) {
  auto bin = take_payload(false);
  if (!bin) return std::unexpected(bin.error());
  if (*bin) return std::vector<std::uint8_t>((*bin)->begin(), (*bin)->end());
  auto n = enter_array();
  if (!n) return std::unexpected(n.error());
  std::vector<std::uint8_t> out;
  // The count is only the input's claim, up to 2^32 - 1 from a 5-byte header, so the reservation
  // is capped; push_back grows the rest as bytes really arrive.
  out.reserve(std::min<std::size_t>(*n, reserve_cap));
  for (std::uint32_t i = 0; i < *n; ++i) {
    // The writer's two forms first; any other integer form the long way.
    if (pos_ < input_.size() && input_[pos_] < 0x80) {
      out.push_back(input_[pos_++]);
    } else if (remaining() >= 2 && input_[pos_] == 0xcc) {
      out.push_back(input_[pos_ + 1]);
      pos_ += 2;
    } else {
      auto b = read_byte_value();
      if (!b) return std::unexpected(b.error());
      out.push_back(*b);
    }
  }
  leave();
  return out;
}

// A bin may be longer than 16 bytes: its first 16 are used and all of it is consumed. An array
// must have exactly 16 elements.
Decoded<std::array<std::uint8_t, 16>> MsgpackReader::read_fixed16() {
  std::array<std::uint8_t, 16> out{};
  const std::size_t at = pos_;
  auto bin = take_payload(false);
  if (!bin) return std::unexpected(bin.error());
  if (*bin) {
    if ((*bin)->size() < out.size()) return std::unexpected(fail(DecodeErrorKind::WrongLength, at));
    std::copy_n((*bin)->begin(), out.size(), out.begin());
    return out;
  }
  auto n = enter_array();
  if (!n) return std::unexpected(n.error());
  if (*n < out.size()) return std::unexpected(fail(DecodeErrorKind::WrongLength, at));
  if (*n > out.size()) return std::unexpected(fail(DecodeErrorKind::TooManyElements, at));
  for (auto& slot : out) {
    auto b = read_byte_value();
    if (!b) return std::unexpected(b.error());
    slot = *b;
  }
  leave();
  return out;
}

// A field may be named by its text or by its index in names. An unknown one yields an empty key,
// not an error, and its value is still unread.
Decoded<FieldKey> MsgpackReader::read_field_key(std::span<const std::string_view> names) {
  const std::size_t at = pos_;
  auto bytes = take_payload(true);
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) {
    const std::string_view key(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) return FieldKey{i};
    }
    return FieldKey{};
  }
  // In bounds: take_payload has checked the position and left the cursor there.
  const std::uint8_t b = input_[pos_];
  // Signed forms are refused here although read_integer takes them, so the index below is never
  // negative.
  if (b >= 0x80 && !(b >= 0xcc && b <= 0xcf)) return std::unexpected(fail(DecodeErrorKind::UnexpectedMarker, at));
  auto v = read_integer();
  if (!v) return std::unexpected(v.error());
  if (v->value < names.size()) return FieldKey{static_cast<std::size_t>(v->value)};
  return FieldKey{};
}

Decoded<void> MsgpackReader::skip() {
  // Iterative, so that a deeply nested value costs heap, not stack: the
  // loader may run on a thread with a small stack.
  std::vector<std::uint64_t> left;  // values still to skip in each open container
  while (true) {
    auto m = next_marker();
    if (!m) return std::unexpected(m.error());
    const std::uint8_t b = m->byte;
    std::uint64_t payload = 0;
    bool container = false;
    std::uint64_t elements = 0;
    // Small integers, nil, false and true are complete in their marker.
    if (b < 0x80 || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
      payload = 0;
    } else if (b <= 0x8f || (b >= 0x90 && b <= 0x9f)) {
      container = true;
      // A map of n pairs is 2 * n values to skip, keys included.
      elements = b <= 0x8f ? 2ull * (b - 0x80u) : b - 0x90u;
    } else if (b <= 0xbf) {
      payload = b - 0xa0u;
    } else if (b == 0xc1) {
      // The format never assigns c1, so its length is unknown and skipping cannot go on.
      return std::unexpected(fail(DecodeErrorKind::UnexpectedMarker, m->offset));
    } else if (is_bin_marker(b) || (b >= 0xd9 && b <= 0xdb)) {
      const unsigned width = 1u << (is_bin_marker(b) ? b - 0xc4 : b - 0xd9);
      auto v = read_be(width, m->offset);
      if (!v) return std::unexpected(v.error());
      payload = *v;
    } else if (b >= 0xc7 && b <= 0xc9) {
      auto v = read_be(1u << (b - 0xc7), m->offset);
      if (!v) return std::unexpected(v.error());
      payload = *v + 1;  // the type byte, then the data
    } else if (b == 0xca || b == 0xcb) {
      payload = b == 0xca ? 4 : 8;
    } else if (b >= 0xcc && b <= 0xd3) {
      // Both runs, cc to cf and d0 to d3, have widths 1, 2, 4 and 8; the mask folds them together,
      // so cd and d1 both give 2.
      payload = 1u << ((b - 0xcc) & 3);
    } else if (b >= 0xd4 && b <= 0xd8) {
      // The type byte and 1, 2, 4, 8 or 16 bytes of data: d6 gives 1 + 4 = 5.
      payload = 1 + (1u << (b - 0xd4));
    } else {  // 0xdc to 0xdf
      auto v = read_be((b & 1) != 0 ? 4 : 2, m->offset);
      if (!v) return std::unexpected(v.error());
      container = true;
      elements = b >= 0xde ? 2 * *v : *v;
    }
    if (container) {
      if (auto e = enter(m->offset); !e) return std::unexpected(e.error());
      // An empty container is complete at once. Pushing its 0 would make the countdown below wrap.
      if (elements > 0) {
        left.push_back(elements);
        continue;
      }
      leave();
    } else if (auto t = take(payload, m->offset); !t) {
      return std::unexpected(t.error());
    }
    // One value is complete: close every container it completes.
    while (!left.empty()) {
      // Each finished inner container counts as one value of the container around it, so the loop
      // goes outward until one still has values left.
      if (--left.back() > 0) break;
      left.pop_back();
      leave();
    }
    if (left.empty()) return {};
  }
}

}  // namespace vexa::msgpack
