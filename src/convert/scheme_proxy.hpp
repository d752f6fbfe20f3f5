// SOCKS and HTTP proxy share links.
#pragma once

#include <string_view>

#include "convert/schemes.hpp"

namespace vexa::convert {

// socks://, socks5:// and socks5h://user:pass@host:port#name; the user info
// may be the base64 of user:pass.
void convert_socks_link(std::string_view link, SchemeContext& context);
// http://user:pass@host:port#name, the same.
void convert_http_link(std::string_view link, SchemeContext& context);
// As http, over TLS.
void convert_https_link(std::string_view link, SchemeContext& context);

}  // namespace vexa::convert
