// Weakly typed readers for the entries whose writers mix value kinds freely:
// a number where a text is expected is its text, a numeric text where an
// integer is expected is its number, an integer where a boolean is expected
// is true when not 0.
//
// Two families live here. The read_weak_* readers serve the proxy groups:
// a null value is the absent value and refusals speak the strict readers'
// "invalid type" language. The weak:: decoders serve the option records of
// proxy entries and of the blocks inside them, whose writers (hand-written
// files and subscription converters) rely on their exact messages:
//   "expected type '<type>', got unconvertible type '<kind>'"  a kind refused
//   "cannot parse as int: <parser message>"                    a bad numeric text
//   "value out of range for uint16: <n>" / "... int32: <n>"    a width check
// where the kinds are nil, bool, number, string, slice, map and tagged.
// Tags are looked through only to find a null; any other tagged value is
// refused as "tagged".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"

namespace vexa::config {

// A text, or an integer or float in its written form; null gives "".
Decoded<std::string> read_weak_text(const Node& node, const DecodeContext& ctx);
// A sequence of weak texts; null gives the empty list.
Decoded<std::vector<std::string>> read_weak_text_list(const Node& node, const DecodeContext& ctx);
// A number (floats saturated to 32 bits) or a text holding a decimal integer
// within 32 bits; null gives 0.
Decoded<std::int32_t> read_weak_i32(const Node& node, const DecodeContext& ctx);
// A boolean, or an integer meaning true when not 0; null gives none.
Decoded<std::optional<bool>> read_weak_bool(const Node& node, const DecodeContext& ctx);

namespace weak {

// --- numeric texts -----------------------------------------------------------

// Unsigned digits: "0x"/"0X", "0o"/"0O" and "0b"/"0B" choose base 16, 8
// and 2, a leading 0 before more digits means base 8, a text of one
// character is always decimal. One '+' may stand before the digits; there
// is no separator. Failures: "invalid syntax: empty", "invalid syntax: no
// digits after base prefix", "invalid syntax: invalid digit found in
// string", "invalid syntax: number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_uint(std::string_view text);
// The same digits with no sign at all ("invalid syntax: leading '+'
// rejected by ParseUint", and the same for '-'), within `bits` bits (1 to
// 64): "value out of range: <n>" past them.
std::expected<std::uint64_t, std::string> parse_uint(std::string_view text, unsigned bits);
// One leading '-' or '+', then parse_uint's digits, within a signed `bits`
// bits (1 to 64): "value out of range: <n>" or "value out of range: -<n>".
std::expected<std::int64_t, std::string> parse_int(std::string_view text, unsigned bits);

// Decimal text, '-' before a negative value.
std::string format_int(std::int64_t value);
// The shortest text that reads back as `value`, in exponent form with an
// upper-case E, a sign and at least two exponent digits: 1.5E+00, 1E-03,
// 1E+100; "NaN", "inf" and "-inf" as they are.
std::string format_float(double value);

// --- value decoders ----------------------------------------------------------

// A text as it is, an integer in decimal (all 64 bits of an unsigned one),
// a float by format_float. Null is refused ("nil"): a record's text field
// reads null as "" before it comes here (decode_text).
Decoded<std::string> decode_string(const Node& node, const DecodeContext& ctx);
// A record's text field: null (also under tags) is "", everything else
// decode_string.
Decoded<std::string> decode_text(const Node& node, const DecodeContext& ctx);
// Null (also under tags) is false, a boolean itself, an integer true when
// not 0; floats ("number") and texts ("string") are refused, "true" too.
Decoded<bool> decode_bool(const Node& node, const DecodeContext& ctx);
// decode_bool for a value of a record's leftover list, which never holds a
// tagged value.
Decoded<bool> decode_leftover_bool(const Node& node, const DecodeContext& ctx);

// Integers: null (also under tags) is 0; an integer's 64-bit pattern is read
// as unsigned or signed (-1 is 18446744073709551615 for the unsigned ones);
// a float is truncated and saturated to the 64-bit range (NaN is 0); a text
// goes through parse_uint(text, width) or parse_int(text, width).
Decoded<std::uint16_t> decode_u16(const Node& node, const DecodeContext& ctx);
Decoded<std::uint64_t> decode_u64(const Node& node, const DecodeContext& ctx);
Decoded<std::int32_t> decode_i32(const Node& node, const DecodeContext& ctx);
Decoded<std::int64_t> decode_i64(const Node& node, const DecodeContext& ctx);

// A sequence of texts: null (also under tags) is the empty list (absent for
// the optional one); a null element is ""; other elements decode_string.
// Any other value, a lone text or a tagged sequence too, is refused: "is not
// a slice, got '<kind>'".
Decoded<std::vector<std::string>> decode_string_list(const Node& node, const DecodeContext& ctx);
Decoded<std::optional<std::vector<std::string>>> decode_opt_string_list(const Node& node, const DecodeContext& ctx);

// A header value: decode_string's conversions, but every other kind, null
// included, is refused with "header value: expected string, got <value in
// diagnostic notation>".
Decoded<std::string> decode_header_value(const Node& node, const DecodeContext& ctx);

}  // namespace weak

}  // namespace vexa::config
