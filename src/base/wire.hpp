// Fixed-width integers on the wire, in the byte order the format names.
//
// Every codec reads and writes its fields through these: the host's own
// byte order never shows (the daemon also runs on big-endian MIPS), a
// length is a std::size_t whatever its width, and a reader never looks
// past the span it was given. Loads and stores on a span take the span's
// first bytes and expect them to be there (a caller that has not checked
// uses a WireReader); the reader checks every field and says, as a typed
// error, where the input ran out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/buffer.hpp"

namespace vexa::base {
namespace wire {

// Written out per width so that the compiler sees a plain (byte-swapped)
// load or store: a loop over the bytes is not merged into one at -O2.
constexpr std::uint16_t load_be16(ConstByteSpan b) {
  return static_cast<std::uint16_t>((std::uint32_t{b[0]} << 8) | std::uint32_t{b[1]});
}
constexpr std::uint32_t load_be32(ConstByteSpan b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}
constexpr std::uint64_t load_be64(ConstByteSpan b) {
  return (std::uint64_t{load_be32(b)} << 32) | load_be32(b.subspan(4));
}
constexpr std::uint16_t load_le16(ConstByteSpan b) {
  return static_cast<std::uint16_t>(std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8));
}
constexpr std::uint32_t load_le32(ConstByteSpan b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}
constexpr std::uint64_t load_le64(ConstByteSpan b) {
  return std::uint64_t{load_le32(b)} | (std::uint64_t{load_le32(b.subspan(4))} << 32);
}

constexpr void store_be16(ByteSpan b, std::uint16_t v) {
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}
constexpr void store_be32(ByteSpan b, std::uint32_t v) {
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}
constexpr void store_be64(ByteSpan b, std::uint64_t v) {
  store_be32(b, static_cast<std::uint32_t>(v >> 32));
  store_be32(b.subspan(4), static_cast<std::uint32_t>(v));
}
constexpr void store_le16(ByteSpan b, std::uint16_t v) {
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void store_le32(ByteSpan b, std::uint32_t v) {
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
  b[2] = static_cast<std::uint8_t>(v >> 16);
  b[3] = static_cast<std::uint8_t>(v >> 24);
}
constexpr void store_le64(ByteSpan b, std::uint64_t v) {
  store_le32(b, static_cast<std::uint32_t>(v));
  store_le32(b.subspan(4), static_cast<std::uint32_t>(v >> 32));
}

// A 24-bit big-endian field (TLS handshake lengths, MaxMind records).
constexpr std::uint32_t load_be24(ConstByteSpan b) {
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | std::uint32_t{b[2]};
}
// The low 24 bits of `v`.
constexpr void store_be24(ByteSpan b, std::uint32_t v) {
  b[0] = static_cast<std::uint8_t>(v >> 16);
  b[1] = static_cast<std::uint8_t>(v >> 8);
  b[2] = static_cast<std::uint8_t>(v);
}

}  // namespace wire

enum class WireErrorKind : std::uint8_t {
  Short,    // the input ended inside a field
  TooLong,  // a length-prefixed field does not fit its prefix
};

// Where a read or write failed: the offset the field starts at, how many
// bytes it needed and how many were there (for TooLong: the field's length
// and the prefix's limit).
struct WireError {
  WireErrorKind kind = WireErrorKind::Short;
  std::size_t offset = 0;
  std::size_t wanted = 0;
  std::size_t available = 0;

  std::string message() const;
  friend bool operator==(const WireError&, const WireError&) = default;
};

template <class T = void>
using WireResult = std::expected<T, WireError>;

// Reads fields from the front of a span, in order. A field that does not
// fit leaves the position where it was, so a caller can report the offset
// or retry with more input.
class WireReader {
 public:
  explicit WireReader(ConstByteSpan bytes, std::size_t offset = 0) : bytes_(bytes), pos_(offset) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
  bool at_end() const { return remaining() == 0; }
  // What follows the position, without taking it.
  ConstByteSpan rest() const { return bytes_.subspan(pos_ < bytes_.size() ? pos_ : bytes_.size()); }
  ConstByteSpan whole() const { return bytes_; }

  WireResult<ConstByteSpan> take(std::size_t n) {
    auto part = peek(n);
    if (part) pos_ += n;
    return part;
  }
  WireResult<ConstByteSpan> peek(std::size_t n) const {
    if (remaining() < n) return std::unexpected(WireError{WireErrorKind::Short, pos_, n, remaining()});
    return bytes_.subspan(pos_, n);
  }
  WireResult<> skip(std::size_t n) {
    auto part = take(n);
    if (!part) return std::unexpected(part.error());
    return {};
  }

  WireResult<std::uint8_t> u8() { return field<std::uint8_t>(load_u8); }
  WireResult<std::uint16_t> be16() { return field<std::uint16_t>(wire::load_be16); }
  WireResult<std::uint32_t> be24() { return field<std::uint32_t, 3>(wire::load_be24); }
  WireResult<std::uint32_t> be32() { return field<std::uint32_t>(wire::load_be32); }
  WireResult<std::uint64_t> be64() { return field<std::uint64_t>(wire::load_be64); }
  WireResult<std::uint16_t> le16() { return field<std::uint16_t>(wire::load_le16); }
  WireResult<std::uint32_t> le32() { return field<std::uint32_t>(wire::load_le32); }
  WireResult<std::uint64_t> le64() { return field<std::uint64_t>(wire::load_le64); }

  // A field led by its length: one byte, or two big-endian. On a short
  // body the position stays before the prefix.
  WireResult<ConstByteSpan> u8_prefixed() { return prefixed(1); }
  WireResult<ConstByteSpan> be16_prefixed() { return prefixed(2); }

 private:
  static constexpr std::uint8_t load_u8(ConstByteSpan b) { return b[0]; }
  template <class T, std::size_t N = sizeof(T)>
  WireResult<T> field(T (*load)(ConstByteSpan)) {
    auto part = take(N);
    if (!part) return std::unexpected(part.error());
    return load(*part);
  }
  WireResult<ConstByteSpan> prefixed(std::size_t width) {
    const std::size_t start = pos_;
    auto head = take(width);
    if (!head) return std::unexpected(head.error());
    const std::size_t len = width == 1 ? (*head)[0] : wire::load_be16(*head);
    auto body = take(len);
    if (!body) pos_ = start;
    return body;
  }

  ConstByteSpan bytes_;
  std::size_t pos_;
};

// Appends fields to a byte vector.
class WireWriter {
 public:
  explicit WireWriter(Bytes& out) : out_(out) {}

  std::size_t size() const { return out_.size(); }
  Bytes& bytes() { return out_; }

  WireWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  WireWriter& be16(std::uint16_t v) { return put(v, wire::store_be16); }
  // The low 24 bits of `v`.
  WireWriter& be24(std::uint32_t v) {
    const std::size_t at = out_.size();
    out_.resize(at + 3);
    wire::store_be24(ByteSpan(out_).subspan(at), v);
    return *this;
  }
  WireWriter& be32(std::uint32_t v) { return put(v, wire::store_be32); }
  WireWriter& be64(std::uint64_t v) { return put(v, wire::store_be64); }
  WireWriter& le16(std::uint16_t v) { return put(v, wire::store_le16); }
  WireWriter& le32(std::uint32_t v) { return put(v, wire::store_le32); }
  WireWriter& le64(std::uint64_t v) { return put(v, wire::store_le64); }
  WireWriter& bytes(ConstByteSpan b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  WireWriter& bytes(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }

  // The field behind its length (one byte, or two big-endian). One longer
  // than its prefix can say is TooLong and nothing is written.
  WireResult<> u8_prefixed(ConstByteSpan b) { return prefixed(b, 1); }
  WireResult<> u8_prefixed(std::string_view s) { return prefixed(as_bytes(s), 1); }
  WireResult<> be16_prefixed(ConstByteSpan b) { return prefixed(b, 2); }
  WireResult<> be16_prefixed(std::string_view s) { return prefixed(as_bytes(s), 2); }

  // The already-written bytes [offset, offset + n), to fill in a field
  // whose value is known only later (a length before its body).
  ByteSpan at(std::size_t offset, std::size_t n) { return ByteSpan(out_).subspan(offset, n); }

 private:
  template <class T>
  WireWriter& put(T v, void (*store)(ByteSpan, T)) {
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store(ByteSpan(out_).subspan(at), v);
    return *this;
  }
  static ConstByteSpan as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  WireResult<> prefixed(ConstByteSpan b, std::size_t width) {
    const std::size_t limit = width == 1 ? 0xFF : 0xFFFF;
    if (b.size() > limit) return std::unexpected(WireError{WireErrorKind::TooLong, out_.size(), b.size(), limit});
    if (width == 1) u8(static_cast<std::uint8_t>(b.size()));
    else be16(static_cast<std::uint16_t>(b.size()));
    bytes(b);
    return {};
  }

  Bytes& out_;
};

}  // namespace vexa::base
