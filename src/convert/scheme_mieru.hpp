// Mieru share links, one proxy per port they list.
#pragma once

#include <string_view>

#include "convert/schemes.hpp"

namespace vexa::convert {

// mierus://user:pass@host?port=2000-2010&protocol=TCP&port=3000&protocol=UDP
// &profile=...#name: the n-th port goes with the n-th protocol.
void convert_mieru_link(std::string_view link, SchemeContext& context);

}  // namespace vexa::convert
