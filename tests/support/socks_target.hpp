// SOCKS5 addresses (type, address, big-endian port) as the in-test
// protocol servers read them, and the loopback check they put in front of
// every relay.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/buffer.hpp"
#include "base/wire.hpp"

namespace vexa::testing {

struct SocksTarget {
  std::uint8_t atyp = 0;
  std::string host;
  std::uint16_t port = 0;
};

// The loopback socket address of a target, none for anything else: the
// server never sends a byte off the machine.
inline std::optional<sockaddr_storage> loopback_address(const SocksTarget& t, socklen_t& len) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  const std::string host = t.host == "localhost" ? "127.0.0.1" : t.host;
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(t.port);
    len = sizeof *v4;
    return ss;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(t.port);
    len = sizeof *v6;
    return ss;
  }
  return std::nullopt;
}

// A SOCKS5 address at the start of `in`: its length in bytes, 0 while it is
// cut, none for an unknown type.
inline std::optional<std::size_t> socks_target(base::ConstByteSpan in, SocksTarget& t) {
  if (in.empty()) return 0;
  t.atyp = in[0];
  std::size_t at = 1;
  switch (in[0]) {
    case 1:
    case 4: {
      const std::size_t n = in[0] == 1 ? 4 : 16;
      if (in.size() < 1 + n + 2) return 0;
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(in[0] == 1 ? AF_INET : AF_INET6, in.data() + 1, text, sizeof text);
      t.host = text;
      at += n;
      break;
    }
    case 3:
      if (in.size() < 2 || in.size() < 2u + in[1] + 2u) return 0;
      t.host.assign(reinterpret_cast<const char*>(in.data()) + 2, in[1]);
      at += 1 + in[1];
      break;
    default: return std::nullopt;
  }
  t.port = base::wire::load_be16(in.subspan(at));
  return at + 2;
}

}  // namespace vexa::testing
