/*
 * Maps an adapter type to a fixed name by using its numeric code as a table index.
 */
#include "outbound/adapter_type.hpp"

#include <array>

namespace vexa::outbound {

std::string_view adapter_type_name(AdapterType type) {
  // Position is the code, so a name inserted midway would shift every later one: code 5 gives
  // "Dns".
  static constexpr std::array<std::string_view, 30> kNames = {
      "Direct",   "Reject",  "RejectDrop",  "Compatible",  "Pass",         "Dns",         "Relay",     "Selector",
      "Fallback", "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Vexa",        "Snell",     "Socks5",
      "Http",     "Vmess",   "Vless",       "Trojan",      "Hysteria",     "Hysteria2",   "WireGuard", "Tuic",
      "Ssh",      "Mieru",   "AnyTLS",      "Sudoku",      "Masque",       "TrustTunnel",
  };
  const auto code = adapter_type_code(type);
  // A code of 30 or more yields an empty view instead of reading past the table.
  return code < kNames.size() ? kNames[code] : std::string_view{};
}

}  // namespace vexa::outbound
