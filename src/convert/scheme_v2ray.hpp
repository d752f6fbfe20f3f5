// VMess and VLESS share links.
#pragma once

#include <string_view>

#include "convert/schemes.hpp"

namespace vexa::convert {

// vmess://base64(JSON object), or the URL form vmess://uuid@host:port?...
void convert_vmess_link(std::string_view link, SchemeContext& context);
// vless://uuid@host:port?...#name; the host part may be base64 too.
void convert_vless_link(std::string_view link, SchemeContext& context);

}  // namespace vexa::convert
