/*
 * Encodes bytes as Base64 and decodes it in two ways: one checks characters and padding but
 * ignores line breaks, the other skips whatever is outside the standard alphabet. Lookup tables
 * built at compile time turn characters into digits, and both decoders feed these to Groups, which
 * writes three bytes for every four digits. A decoder must judge the leftover digits before it
 * calls finish(), which reports no error.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace vexa::base {

namespace {

// By Base64Alphabet.
constexpr const char* kAlphabets[] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};

constexpr std::int8_t kNotInAlphabet = -1;

// Each byte's digit value in one alphabet, kNotInAlphabet for the rest.
constexpr std::array<std::int8_t, 256> digit_values(Base64Alphabet alphabet) {
  std::array<std::int8_t, 256> table{};
  // Zero is a real digit ('A'), so bytes outside the alphabet need a mark of their own.
  table.fill(kNotInAlphabet);
  const char* const digits = kAlphabets[static_cast<std::size_t>(alphabet)];
  for (std::int8_t v = 0; v < 64; ++v) table[static_cast<unsigned char>(digits[v])] = v;
  return table;
}

// By Base64Alphabet.
constexpr std::array<std::array<std::int8_t, 256>, 2> kDigitValues = {digit_values(Base64Alphabet::Standard),
                                                                      digit_values(Base64Alphabet::Url)};

const std::array<std::int8_t, 256>& values_of(Base64Alphabet alphabet) {
  return kDigitValues[static_cast<std::size_t>(alphabet)];
}

bool is_line_break(std::uint8_t c) { return c == '\r' || c == '\n'; }

// Collects 6-bit values and writes out each byte as soon as it is whole.
class Groups {
 public:
  // Enough for any input: seven digits reserve 7 / 4 * 3 + 2 = 5 bytes, just what one full group
  // and three more digits yield.
  explicit Groups(std::size_t input_size) { out_.reserve(input_size / 4 * 3 + 2); }

  // The value must be 0 to 63, as a negative one would set the bits above it. "TWFu" is 19, 22, 5,
  // 46, which join to 0x4D616E and come out as "Man".
  void take(std::int8_t value) {
    acc_ = (acc_ << 6) | static_cast<std::uint32_t>(value);
    ++pending_;
    if (pending_ == 4) {
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 16));
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 8));
      out_.push_back(static_cast<std::uint8_t>(acc_));
      acc_ = 0;
      pending_ = 0;
    }
  }

  // The characters of the unfinished group, 0 to 3.
  unsigned pending() const { return pending_; }

  // The bytes of a short final group of two or three characters; the bits
  // below them are dropped unchecked.
  Bytes finish() && {
    // Two digits carry 12 bits, one byte and 4 spare: "TQ" is 19, 16, so acc_ is 0x4D0 and the
    // byte is 0x4D, "M". Three digits carry 18 bits, two bytes and 2 spare.
    if (pending_ == 2) {
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 4));
    } else if (pending_ == 3) {
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 10));
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 2));
    }
    return std::move(out_);
  }

 private:
  Bytes out_;
  std::uint32_t acc_ = 0;
  unsigned pending_ = 0;
};

std::size_t skip_line_breaks(ConstByteSpan in, std::size_t at) {
  while (at < in.size() && is_line_break(in[at])) ++at;
  return at;
}

}  // namespace

std::string base64_encode(ConstByteSpan in, Base64Alphabet alphabet, Base64Padding padding) {
  const char* const digits = kAlphabets[static_cast<std::size_t>(alphabet)];
  const bool pad = padding == Base64Padding::Padded;
  std::string out;
  // Rounded up to whole groups, so 4 bytes reserve 8 characters; unpadded output may use fewer.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(digits[(v >> shift) & 0x3F]);
  }
  // One byte left gives two digits and "==", two bytes give three digits and "=". A lone "M"
  // becomes "TQ==", or "TQ" without padding.
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out.push_back(digits[(v >> 18) & 0x3F]);
    out.push_back(digits[(v >> 12) & 0x3F]);
    if (rest == 2) {
      out.push_back(digits[(v >> 6) & 0x3F]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}, Base64Alphabet::Standard,
                       Base64Padding::Padded);
}

std::string base64url_unpadded(ConstByteSpan in) {
  return base64_encode(in, Base64Alphabet::Url, Base64Padding::Unpadded);
}

std::string base64_error_text(const Base64Error& error) { return "DecodeError(" + std::to_string(error.offset) + ")"; }

std::expected<Bytes, Base64Error> base64_decode_lenient(ConstByteSpan in, Base64Mode mode) {
  // The mode's numeric value is read as two flags, bit 1 for the URL alphabet and bit 0 for
  // refusing padding, so the enumerators' values matter here.
  const auto bits = static_cast<std::uint8_t>(mode);
  const auto& values = values_of((bits & 2) != 0 ? Base64Alphabet::Url : Base64Alphabet::Standard);
  const bool pad_refused = (bits & 1) != 0;
  Groups groups(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint8_t c = in[i];
    if (is_line_break(c)) continue;
    if (const std::int8_t v = values[c]; v != kNotInAlphabet) {
      groups.take(v);
      continue;
    }
    // Padding can only complete a group that has two or three digits. An earlier '=' and any
    // foreign character fail at their own offset.
    if (c != '=' || pad_refused || groups.pending() < 2) return std::unexpected(Base64Error{i});
    std::size_t next = i + 1;
    // Two digits need a second '=', possibly after line breaks. "TQ=x" fails at offset 3, where it
    // should have stood.
    if (groups.pending() == 2) {
      next = skip_line_breaks(in, next);
      // "xx=" at the very end: the padding that stands alone is the fault.
      if (next == in.size()) return std::unexpected(Base64Error{i});
      if (in[next] != '=') return std::unexpected(Base64Error{next});
      ++next;
    }
    next = skip_line_breaks(in, next);
    // Nothing but line breaks may follow the padding: "TQ==A" fails at offset 4.
    if (next != in.size()) return std::unexpected(Base64Error{next});
    return std::move(groups).finish();
  }
  const unsigned pending = groups.pending();
  // The input ended inside a group. One digit is too few bits for a byte in any mode; two or three
  // pass only where padding is refused. With padding expected, "TWFuTQ" fails at 6 - 2 = 4.
  if (pending == 1 || (pending > 1 && !pad_refused)) return std::unexpected(Base64Error{in.size() - pending});
  return std::move(groups).finish();
}

std::expected<Bytes, Base64Error> base64_decode_skipping(std::string_view in) {
  Groups groups(in.size());
  const auto& values = values_of(Base64Alphabet::Standard);
  for (const char c : in) {
    // '=' is skipped like any other foreign character, so it does not end the input, and digits
    // after it continue the same group.
    if (const std::int8_t v = values[static_cast<unsigned char>(c)]; v != kNotInAlphabet) groups.take(v);
  }
  if (groups.pending() == 1) return std::unexpected(Base64Error{in.size()});
  return std::move(groups).finish();
}

}  // namespace vexa::base
