// UUIDs (RFC 9562) as users write them: the standard text form, 32 hex
// digits in groups of 8-4-4-4-12 joined by '-', digits in either case.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vexa::base {

// The 16 bytes in the order the text writes them (the field order of the
// RFC: time_low first, most significant byte first).
using Uuid = std::array<std::uint8_t, 16>;

// The UUID a text writes in the standard form and nothing else: no braces,
// no "urn:uuid:" prefix, no surrounding white space. The error says what is
// wrong and where (positions count from 1), for a caller to put inside its
// own message.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace vexa::base
