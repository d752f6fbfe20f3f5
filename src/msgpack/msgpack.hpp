// A MessagePack writer and reader over plain byte spans.
//
// The writer always picks the smallest form of a header or an integer and
// never seeks back: every length is known before its content is written.
// The reader decodes one value at a time in place (strings come back as
// views into the input) and is built for input nobody vouches for: every
// length is checked against what is left, containers nest at most 1023 deep,
// and nothing reserves memory for an announced count beyond a cap the caller
// names, so a header that promises four billion elements costs nothing until
// the elements are really there.
//
// Every multi-byte field is big-endian whatever the host; sizes never need
// more than 32 bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::msgpack {

using Bytes = std::span<const std::uint8_t>;

enum class DecodeErrorKind : std::uint8_t {
  EndOfDataAtMarker,
  EndOfDataInValue,
  UnexpectedMarker,
  OutOfRange,
  WrongLength,
  InvalidUtf8,
  DuplicateField,
  MissingField,
  TooManyElements,
  NestingLimit,
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::UnexpectedMarker;
  std::size_t offset = 0;  // where the value that failed begins
  std::string text() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_utf8(Bytes bytes);

class MsgpackWriter {
 public:
  void write_array_len(std::uint32_t n);
  void write_map_len(std::uint32_t n);
  void write_str(std::string_view bytes);
  void write_uint(std::uint64_t v);
  void write_sint(std::int64_t v);
  // An array header, then each byte as a positive fixint or uint 8.
  void write_byte_array(Bytes bytes);

  // Bytes that already are MessagePack values, copied as they are.
  void write_raw(Bytes bytes);

  std::size_t size() const { return len_; }
  std::span<const std::uint8_t> bytes() const { return {out_.data(), len_}; }
  // Forgets what was written and keeps the buffer: a writer that hands its
  // content on piece by piece stays at the size of one piece.
  void clear() { len_ = 0; }
  // Room for n bytes in all, written once here so that filling it later
  // neither grows nor faults in the buffer.
  void reserve(std::size_t n) {
    if (out_.size() < n) out_.resize(n);
  }
  std::vector<std::uint8_t> take() {
    out_.resize(len_);
    len_ = 0;
    return std::move(out_);
  }

  // Exact encoded sizes, for callers that size a buffer up front.
  static std::size_t str_size(std::size_t len);
  static std::size_t byte_array_size(Bytes bytes);
  static std::size_t header_size(std::uint32_t n, std::uint32_t fix_limit);

 private:
  // A pointer to n writable bytes at the end (the buffer grows doubling).
  std::uint8_t* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void put_byte(std::uint8_t b);
  void put_be(std::uint8_t marker, std::uint64_t v, unsigned width);
  // An array or map header at p (`fix` is the fix form's base, `marker16`
  // the 16-bit form's marker, the 32-bit one follows it); gives the end.
  static std::uint8_t* put_header(std::uint8_t* p, std::uint32_t n, std::uint8_t fix, std::uint8_t marker16);
  // Bytes [0, len_) are written; the rest of out_ is room, already sized
  // so that writing never goes through push_back.
  std::vector<std::uint8_t> out_;
  std::size_t len_ = 0;
};

// The outer shape of a container, read before its elements.
struct ContainerHeader {
  enum class Kind : std::uint8_t { Array, Map };
  Kind kind = Kind::Array;
  std::uint32_t count = 0;
};

// A map-form record's key: the index of the field it names, or none for a
// key the record does not know.
struct FieldKey {
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::size_t index = kUnknown;
  bool known() const { return index != kUnknown; }
};

class MsgpackReader {
 public:
  static constexpr std::uint16_t kNestingBudget = 1024;

  explicit MsgpackReader(Bytes input) : input_(input) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }

  // Scalars. Each consumes exactly one value or fails.
  Decoded<std::uint8_t> read_byte_value();
  Decoded<std::int64_t> read_i64();
  // str or bin holding valid UTF-8; a view into the input.
  Decoded<std::string_view> read_text();
  // An array of byte values or a bin. At most `reserve_cap` bytes are
  // reserved before the elements of an array are read.
  Decoded<std::vector<std::uint8_t>> read_byte_string(std::size_t reserve_cap = 1u << 20);
  // Exactly 16 byte values, or a bin of at least 16 bytes (the rest skipped).
  Decoded<std::array<std::uint8_t, 16>> read_fixed16();
  // Any well-formed value; 0xc1 anywhere fails.
  Decoded<void> skip();

  // Containers. A successful header read enters one nesting level (the
  // budget is lowered); leave() raises it again after the last element.
  Decoded<ContainerHeader> enter_container();
  Decoded<std::uint32_t> enter_map();
  Decoded<std::uint32_t> enter_array();
  void leave() { ++budget_; }

  // A map-form record key: str or bin compared byte for byte with the
  // names, or an unsigned integer naming the field by position.
  Decoded<FieldKey> read_field_key(std::span<const std::string_view> names);

  // Reads a record in array or map form. `read_field(index)` consumes the
  // value of field `index`. Gives the mask of the fields present (bit i for
  // field i; at most 32 fields). Too many array elements and a field given
  // twice fail here; what a missing field means is the caller's call.
  template <class ReadField>
  Decoded<std::uint32_t> read_record(std::span<const std::string_view> names, ReadField&& read_field);

 private:
  struct Marker {
    std::uint8_t byte = 0;
    std::size_t offset = 0;
  };
  Decoded<Marker> next_marker();
  Decoded<std::uint64_t> read_be(unsigned width, std::size_t value_offset);
  Decoded<Bytes> take(std::uint64_t n, std::size_t value_offset);
  // An integer of any form; `negative` is set for values below zero, which
  // `value` then holds as two's complement.
  struct Integer {
    std::uint64_t value = 0;
    bool negative = false;
  };
  Decoded<Integer> read_integer();
  Decoded<void> enter(std::size_t offset);
  // The payload of the str or bin value at the cursor (bin only unless
  // `str_too`); none, with nothing consumed, for any other value.
  Decoded<std::optional<Bytes>> take_payload(bool str_too);
  DecodeError fail(DecodeErrorKind kind, std::size_t offset) const { return DecodeError{kind, offset}; }

  Bytes input_;
  std::size_t pos_ = 0;
  std::uint16_t budget_ = kNestingBudget;
};

template <class ReadField>
Decoded<std::uint32_t> MsgpackReader::read_record(std::span<const std::string_view> names, ReadField&& read_field) {
  const std::size_t start = pos_;
  auto header = enter_container();
  if (!header) return std::unexpected(header.error());
  std::uint32_t present = 0;
  if (header->kind == ContainerHeader::Kind::Array) {
    if (header->count > names.size()) return std::unexpected(fail(DecodeErrorKind::TooManyElements, start));
    for (std::uint32_t i = 0; i < header->count; ++i) {
      if (auto r = read_field(static_cast<std::size_t>(i)); !r) return std::unexpected(r.error());
      present |= 1u << i;
    }
  } else {
    for (std::uint32_t i = 0; i < header->count; ++i) {
      const std::size_t key_at = pos_;
      auto key = read_field_key(names);
      if (!key) return std::unexpected(key.error());
      if (!key->known()) {
        if (auto r = skip(); !r) return std::unexpected(r.error());
        continue;
      }
      const std::uint32_t bit = 1u << key->index;
      if ((present & bit) != 0) return std::unexpected(fail(DecodeErrorKind::DuplicateField, key_at));
      if (auto r = read_field(key->index); !r) return std::unexpected(r.error());
      present |= bit;
    }
  }
  leave();
  return present;
}

}  // namespace vexa::msgpack
