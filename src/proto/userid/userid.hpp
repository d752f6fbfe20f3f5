// User ids as VMess and VLESS configurations write them: a UUID in any of
// its usual text shapes, or any other text, which maps to a name-based id
// so that a client and a server given the same text still agree.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/buffer.hpp"

namespace vexa::proto::userid {

// The 16 bytes in the order the text writes them (no field swapping).
using UserId = std::array<std::uint8_t, 16>;

// The id a UUID text writes: 32 hex digits, 8-4-4-4-12 with '-', either of
// those in braces, or either behind a lower-case "urn:uuid:". Nothing is
// trimmed. None for any other text.
std::optional<UserId> parse_uuid_text(std::string_view text);

// The UUID the text writes, else the version-5 UUID of the text under the
// nil namespace.
UserId uuid_map(std::string_view text);

// The UUID the text writes, else the nil id; the caller decides what that
// means.
UserId parse_user_uuid(std::string_view text);

// The VLESS request addons carrying only the flow "xtls-rprx-vision".
base::Bytes encode_vision_addons();

}  // namespace vexa::proto::userid
