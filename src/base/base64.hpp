// Base64 (RFC 4648): the standard alphabet of section 4, as HTTP Basic
// credentials and the WebSocket accept key carry it, and the URL and file
// name safe alphabet of section 5, as DNS over HTTPS queries carry it in a
// URL; each with or without '=' padding. Decoders for the texts that people
// and subscription converters write: option keys and ECH lists, share
// links, credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/buffer.hpp"

namespace vexa::base {

enum class Base64Alphabet : std::uint8_t { Standard, Url };
enum class Base64Padding : std::uint8_t { Padded, Unpadded };

std::string base64_encode(ConstByteSpan in, Base64Alphabet alphabet, Base64Padding padding);
// Standard alphabet, padded.
std::string base64_encode(std::string_view in);
// URL-safe alphabet, no padding.
std::string base64url_unpadded(ConstByteSpan in);

// The decoder's alphabet and padding rule. The values are fixed: callers
// pass them as numbers. Bit 1 picks the URL-safe alphabet ('-' and '_' for
// '+' and '/'); bit 0 refuses '=' and accepts a short final group as it is.
enum class Base64Mode : std::uint8_t {
  Standard = 0,
  StandardNoPad = 1,
  UrlSafe = 2,
  UrlSafeNoPad = 3,
};

// Where decoding stopped: the offset, in the input, of the byte that could
// not be taken.
struct Base64Error {
  std::size_t offset = 0;
  bool operator==(const Base64Error&) const = default;
};

// "DecodeError(<offset>)", the form option messages quote.
std::string base64_error_text(const Base64Error& error);

// Decodes groups of four alphabet characters; CR and LF are skipped
// wherever they stand, as line-wrapped texts carry them. Any other byte
// stops the walk: the '=' padding of a short final group (where the mode
// allows it: two characters then "==", three then "=", with only CR and LF
// after it), else a failure at that byte. A final group left without
// padding fails in the padded modes, and a group of one character in every
// mode, at the input length minus the characters of that group. The unused
// low bits of a short group are not checked.
std::expected<Bytes, Base64Error> base64_decode_lenient(ConstByteSpan in, Base64Mode mode);
inline std::expected<Bytes, Base64Error> base64_decode_lenient(std::string_view in, Base64Mode mode) {
  return base64_decode_lenient(ConstByteSpan(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), mode);
}

// Standard alphabet, every other byte (padding, white space, anything)
// skipped: for credentials whose writers pad, wrap and space them freely.
// Fails only when one character is left over, which carries no whole byte;
// the offset is then the input length.
std::expected<Bytes, Base64Error> base64_decode_skipping(std::string_view in);

}  // namespace vexa::base
