// The VMess command key: the secret every header key of a user is derived
// from.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vexa::proto::vmess {

using CommandKey = std::array<std::uint8_t, 16>;

// MD5 of the user id (as proto::userid::uuid_map makes it from the text)
// followed by the protocol's fixed salt text.
CommandKey cmd_key(std::string_view id_text);

}  // namespace vexa::proto::vmess
