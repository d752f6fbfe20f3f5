// Share links of the QUIC protocols: Hysteria, Hysteria2 and TUIC.
#pragma once

#include <string_view>

#include "convert/schemes.hpp"

namespace vexa::convert {

// hysteria://host:port?auth=...&peer=...&upmbps=...#name
void convert_hysteria_link(std::string_view link, SchemeContext& context);
// hysteria2:// and hy2://password@host[:port]?sni=...#name
void convert_hysteria2_link(std::string_view link, SchemeContext& context);
// tuic://uuid:password@host:port (version 5) or tuic://token@host:port (4).
void convert_tuic_link(std::string_view link, SchemeContext& context);

}  // namespace vexa::convert
