/*
 * Decodes TLS wire fields from a cursor over received bytes and writes some of them back out. The
 * integer helper underlies the prefixed strings and lists, and each layer passes the first failure
 * upwards unchanged. A list is decoded through a second reader limited to its own bytes, so
 * elements cannot run into what follows. On the writing side a prefix is reserved, the body
 * appended, and the length filled in by finish(), which has to run after the whole body is in
 * place.
 */
#include "tls/codec/reader.hpp"

#include "tls/codec/writer.hpp"

namespace vexa::tls::codec {

namespace {

using IM = InvalidMessage;

// Indexed by width in bytes, so a short two-byte read is reported as u16.
constexpr std::string_view kIntegerNames[] = {"", "u8", "u16", "u24", "u32"};

// An integer of `width` bytes, MissingData with its name when short.
DecodeResult<std::uint32_t> read_integer(Reader& r, std::size_t width) {
  auto bytes = r.next_bytes(width);
  if (!bytes) return std::unexpected(IM::missing_data(kIntegerNames[width]));
  std::uint32_t value = 0;
  // Big-endian: the bytes 01 02 give 0x01, then 0x0102, which is 258.
  for (const std::uint8_t b : *bytes) value = value << 8 | b;
  return value;
}

}  // namespace

std::optional<base::ConstByteSpan> Reader::next_bytes(std::size_t n) {
  auto bytes = wire_.take(n);
  if (!bytes) return std::nullopt;
  return *bytes;
}

DecodeResult<Reader> Reader::sub_reader(std::size_t n) {
  auto bytes = wire_.take(n);
  if (!bytes) return std::unexpected(IM::Kind::MessageTooShort);
  return Reader(*bytes);
}

base::ConstByteSpan Reader::remaining() {
  // The rest is captured before the skip, because skipping moves the cursor that rest() measures
  // from.
  const base::ConstByteSpan rest = wire_.rest();
  (void)wire_.skip(rest.size());
  return rest;
}

DecodeResult<> Reader::expect_end(std::string_view name) const {
  if (has_more()) return std::unexpected(IM::trailing_data(name));
  return {};
}

DecodeResult<std::uint8_t> Reader::u8() {
  auto v = read_integer(*this, 1);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}
DecodeResult<std::uint16_t> Reader::u16() {
  auto v = read_integer(*this, 2);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}
DecodeResult<std::uint32_t> Reader::u24() { return read_integer(*this, 3); }
DecodeResult<std::uint32_t> Reader::u32() { return read_integer(*this, 4); }

// The result is a view, not a copy. When the body is short the prefix has already been consumed,
// and the reader is not rewound.
DecodeResult<base::ConstByteSpan> read_prefixed_span(Reader& r, std::size_t width, bool non_empty) {
  auto len = read_integer(r, width);
  if (!len) return std::unexpected(len.error());
  if (non_empty && *len == 0) return std::unexpected(IM::Kind::IllegalEmptyValue);
  auto body = r.next_bytes(*len);
  if (!body) return std::unexpected(IM::Kind::MessageTooShort);
  return *body;
}

namespace {
// Copies the viewed bytes, so the result does not depend on the input buffer staying alive.
DecodeResult<base::Bytes> read_owned(Reader& r, std::size_t width, bool non_empty) {
  auto span = read_prefixed_span(r, width, non_empty);
  if (!span) return std::unexpected(span.error());
  return base::Bytes(span->begin(), span->end());
}
}  // namespace

DecodeResult<base::Bytes> read_payload_u8(Reader& r) { return read_owned(r, 1, false); }
DecodeResult<base::Bytes> read_payload_u16(Reader& r) { return read_owned(r, 2, false); }
DecodeResult<base::Bytes> read_non_empty_payload_u8(Reader& r) { return read_owned(r, 1, true); }
DecodeResult<base::Bytes> read_non_empty_payload_u16(Reader& r) { return read_owned(r, 2, true); }

DecodeResult<Random> read_random(Reader& r) {
  auto bytes = r.next_bytes(kRandomSize);
  if (!bytes) return std::unexpected(IM::missing_data("Random"));
  Random out;
  std::ranges::copy(*bytes, out.begin());
  return out;
}

SessionId::SessionId(base::ConstByteSpan bytes) {
  // The clamp comes before the narrowing cast; without it a 256-byte input would wrap to size 0.
  size_ = static_cast<std::uint8_t>(std::min(bytes.size(), kMaxSize));
  std::ranges::copy(bytes.first(size_), bytes_.begin());
}

DecodeResult<SessionId> SessionId::read(Reader& r) {
  auto len = r.u8();
  if (!len) return std::unexpected(len.error());
  // A length such as 33 is refused before any body byte is read, even if 33 bytes follow. The
  // constructor's clamp therefore never shortens an id read here.
  if (*len > kMaxSize) return std::unexpected(IM::trailing_data("SessionID"));
  auto bytes = r.next_bytes(*len);
  if (!bytes) return std::unexpected(IM::missing_data("SessionID"));
  return SessionId(*bytes);
}

void SessionId::encode(base::Bytes& out) const { write_prefixed(out, 1, bytes()); }

// Applies the rule to the length alone. A U24 length may equal rule.max, so with a max of 0x10000
// that value passes and 0x10001 fails; zero is accepted for both U24 and U16.
DecodeResult<std::size_t> read_len(const ListRule& rule, Reader& r) {
  auto len = read_integer(r, prefix_width(rule.kind));
  if (!len) return std::unexpected(len.error());
  switch (rule.kind) {
    case ListLengthKind::NonEmptyU8:
    case ListLengthKind::NonEmptyU16:
      if (*len == 0) return std::unexpected(rule.error);
      break;
    case ListLengthKind::U24:
      if (*len > rule.max) return std::unexpected(rule.error);
      break;
    case ListLengthKind::U16: break;
  }
  return std::size_t{*len};
}

DecodeResult<Reader> read_list_body(const ListRule& rule, Reader& r) {
  auto len = read_len(rule, r);
  if (!len) return std::unexpected(len.error());
  // Limits elements to the list: with a list length of 3 and an item prefix of 00 02, only one
  // byte is left, so the item fails even if the outer reader has more.
  return r.sub_reader(*len);
}

DecodeResult<std::vector<base::Bytes>> read_payload_list(const ListRule& rule, Reader& r, std::size_t item_width,
                                                         bool items_non_empty) {
  std::vector<base::Bytes> out;
  // Items gathered before a failing one are dropped with it, as only the error is returned.
  auto ok = read_list(rule, r, [&](Reader& body) -> DecodeResult<> {
    auto item = read_owned(body, item_width, items_non_empty);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

DecodeResult<KeyShareEntry> KeyShareEntry::read(Reader& r) {
  auto group = read_enum<NamedGroup>(r);
  if (!group) return std::unexpected(group.error());
  auto payload = read_non_empty_payload_u16(r);
  if (!payload) return std::unexpected(payload.error());
  return KeyShareEntry{*group, std::move(*payload)};
}

void KeyShareEntry::encode(base::Bytes& out) const {
  write_enum(out, group);
  write_prefixed(out, 2, payload);
}

// The position is kept as an offset because appending may reallocate the vector. It is taken
// before the placeholder bytes go in, so it marks the first prefix byte.
LengthPrefixedWriter::LengthPrefixedWriter(base::Bytes& out, std::size_t width)
    : out_(out), width_(width), at_(out.size()) {
  out_.insert(out_.end(), width_, 0xFF);
}

void LengthPrefixedWriter::finish() {
  // With at_ 10, width 2 and 17 bytes in the buffer, the length is 5 and 00 05 is stored; the
  // prefix does not count itself.
  const std::size_t len = out_.size() - at_ - width_;
  const base::ByteSpan prefix = base::ByteSpan(out_).subspan(at_, width_);
  switch (width_) {
    case 1: prefix[0] = static_cast<std::uint8_t>(len); break;
    case 2: base::wire::store_be16(prefix, static_cast<std::uint16_t>(len)); break;
    default: base::wire::store_be24(prefix, static_cast<std::uint32_t>(len)); break;
  }
}

// The source bytes must not be a view into out, since growing the vector can move its storage.
void write_prefixed(base::Bytes& out, std::size_t width, base::ConstByteSpan bytes) {
  LengthPrefixedWriter field(out, width);
  out.insert(out.end(), bytes.begin(), bytes.end());
  field.finish();
}

// Each item's prefix is finished before the list's, so the outer length covers the inner prefixes:
// two 2-byte items with item_width 1 make a list length of 6. The kind only selects the prefix
// width here; an empty list is written as length zero.
void write_payload_list(base::Bytes& out, ListLengthKind kind, std::size_t item_width,
                        std::span<const base::Bytes> items) {
  LengthPrefixedWriter list(out, kind);
  for (const auto& item : items) write_prefixed(out, item_width, item);
  list.finish();
}

}  // namespace vexa::tls::codec
