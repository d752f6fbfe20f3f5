// Weakly typed readers for the entries whose writers mix value kinds freely
// (proxy groups, ports of proxy entries): a number where a text is expected is its text, a numeric
// text where an integer is expected is its number, an integer where a
// boolean is expected is true when not 0. A null value is the absent value
// (the field keeps its default).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
// An unsigned 16-bit number (ports): an integer's 64-bit pattern read as
// unsigned, a float truncated and saturated, or a text read with the strict
// unsigned syntax (no sign; 0x, 0o, 0b and a leading 0 pick the base); null
// gives 0. A value above 65535 is refused with its unsigned decimal, so -1
// reads as "value out of range for uint16: 18446744073709551615".
Decoded<std::uint16_t> read_weak_u16(const Node& node, const DecodeContext& ctx);
// A boolean, or an integer meaning true when not 0; null gives none.
Decoded<std::optional<bool>> read_weak_bool(const Node& node, const DecodeContext& ctx);

}  // namespace vexa::config
