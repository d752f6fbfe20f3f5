// The kind code of an outbound, its display name, and the record of an
// outbound's socket settings that the controller and the chain lists read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::outbound {

// A 32-bit code on the wire of the controller; the tunnel relies on the
// first seven values and on every leaf protocol outbound being 7 or more.
enum class AdapterType : std::uint32_t {
  Direct = 0,
  Reject = 1,
  RejectDrop = 2,
  Compatible = 3,
  Pass = 4,
  Dns = 5,
  Relay = 6,
  Selector = 7,
  Fallback = 8,
  URLTest = 9,
  LoadBalance = 10,
  Shadowsocks = 11,
  ShadowsocksR = 12,
  Vexa = 13,
  Snell = 14,
  Socks5 = 15,
  Http = 16,
  Vmess = 17,
  Vless = 18,
  Trojan = 19,
  Hysteria = 20,
  Hysteria2 = 21,
  WireGuard = 22,
  Tuic = 23,
  Ssh = 24,
  Mieru = 25,
  AnyTLS = 26,
  Sudoku = 27,
  Masque = 28,
  TrustTunnel = 29,
};

// "Direct" ... "TrustTunnel"; codes without a name (30 and above) give "".
std::string_view adapter_type_name(AdapterType type);
inline std::uint32_t adapter_type_code(AdapterType type) { return static_cast<std::uint32_t>(type); }

// Returned by value; a fresh record on every call.
struct ProxyInfo {
  std::string interface {};     // "" when the sockets are bound to none
  std::string provider_name{};  // "" when the outbound came from no provider
  std::string dialer_proxy;     // "" when it dials directly
  std::uint32_t routing_mark = 0;
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;

  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

}  // namespace vexa::outbound
