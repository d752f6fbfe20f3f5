// What a Trojan client sends in place of its password: the SHA-224 digest
// of the password's bytes as 56 lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

namespace vexa::outbound::trojan {

std::string hex_sha224(std::string_view password);

}  // namespace vexa::outbound::trojan
