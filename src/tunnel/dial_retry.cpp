#include "tunnel/dial_retry.hpp"

namespace vexa::tunnel {

bool is_final_dial_error(std::string_view text) {
  for (std::string_view final_text : {"couldn't find ip", "ip version error", "ipv6 disabled"}) {
    if (text.find(final_text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace vexa::tunnel
