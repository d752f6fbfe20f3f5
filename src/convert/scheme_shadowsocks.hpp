// Shadowsocks and ShadowsocksR share links.
#pragma once

#include <string_view>

#include "convert/schemes.hpp"

namespace vexa::convert {

// ss://base64(method:password)@host:port?plugin=...#name, the same with the
// user info written plainly, and the old form ss://base64(method:password@
// host:port)#name.
void convert_ss_link(std::string_view link, SchemeContext& context);
// ssr://base64(server:port:protocol:method:obfs:base64(password)/?params),
// the parameters base64 too.
void convert_ssr_link(std::string_view link, SchemeContext& context);

}  // namespace vexa::convert
