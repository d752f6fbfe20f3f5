// v2ray as the client the daemon races, beside download_legs.hpp: the user
// id of every VMess and VLESS server of the benchmarks, and v2ray started
// as a SOCKS5 client in front of an outbound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "download_legs.hpp"
#include "peer_processes.hpp"
#include "tunnel_clients.hpp"

namespace vexa::bench {

inline constexpr const char* kBenchUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Whether v2ray is there; the lines of a run left out when not.
inline bool v2ray_installed() {
  if (vexa::testing::find_program("v2ray")) return true;
  std::printf("v2ray is not installed\nworst ratio: not measured\n");
  return false;
}

// v2ray as a SOCKS5 client on a port of its own, `outbound` behind it.
inline std::optional<Proxy> start_v2ray_client(Peers& peers, const std::string& name, const std::string& outbound) {
  const std::uint16_t port = vexa::testing::free_tcp_port();
  const auto pid = start_v2ray(peers, name, port,
                               R"({"listen":"127.0.0.1","port":)" + str(port) +
                                   R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}})",
                               outbound);
  return pid ? std::optional(Proxy{name, Kind::Socks5, port, *pid}) : std::nullopt;
}

// `a` / `b`, or -1 (not measured) when either is missing.
inline double leg_ratio(double a, double b) { return a >= 0 && b > 0 ? a / b : -1; }

}  // namespace vexa::bench
