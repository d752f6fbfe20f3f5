// Addresses as tests write them, and the loopback socket address of the
// sockets tests open by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/ip.hpp"

namespace vexa::testing {

// The address a test table spells out; a typo in it fails the test (by an
// exception) rather than reading an empty result.
inline base::IpAddr ip(std::string_view text) {
  const auto a = base::IpAddr::parse(text);
  if (!a) throw std::invalid_argument("bad address in a test: " + std::string(text));
  return *a;
}

// 127.0.0.1:`port` for bind, connect and sendto.
inline sockaddr_in loopback_sockaddr(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace vexa::testing
