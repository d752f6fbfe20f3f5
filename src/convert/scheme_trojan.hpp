// Trojan and AnyTLS share links: a password over TLS.
#pragma once

#include <string_view>

#include "convert/schemes.hpp"

namespace vexa::convert {

// trojan://password@host:port?sni=...&type=ws&path=...#name
void convert_trojan_link(std::string_view link, SchemeContext& context);
// anytls://password@host:port?sni=...#name; a user info of user:password
// gives both.
void convert_anytls_link(std::string_view link, SchemeContext& context);

}  // namespace vexa::convert
