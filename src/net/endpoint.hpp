// Conversions between the library-neutral SocketAddr and Asio endpoints.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/ip.hpp"

namespace vexa::net {

namespace asio = boost::asio;

// The family picks the byte form: 4 bytes for IPv4, 16 for IPv6. Both are in network order, so
// nothing is swapped on the way.
inline asio::ip::address to_asio(const base::IpAddr& ip) {
  if (ip.is_v4()) return asio::ip::address_v4(ip.v4_bytes());
  return asio::ip::address_v6(ip.v6_bytes());
}

inline base::IpAddr from_asio(const asio::ip::address& a) {
  if (a.is_v4()) return base::IpAddr::v4(a.to_v4().to_bytes());
  return base::IpAddr::v6(a.to_v6().to_bytes());
}

// Serves TCP and UDP alike, since both endpoint types are built from an address and a port in host
// byte order.
template <class Endpoint>
Endpoint to_endpoint(const base::SocketAddr& s) {
  return Endpoint(to_asio(s.ip), s.port);
}

template <class Endpoint>
base::SocketAddr from_endpoint(const Endpoint& e) {
  return base::SocketAddr{from_asio(e.address()), e.port()};
}

inline asio::ip::tcp::endpoint to_tcp(const base::SocketAddr& s) { return to_endpoint<asio::ip::tcp::endpoint>(s); }
inline asio::ip::udp::endpoint to_udp(const base::SocketAddr& s) { return to_endpoint<asio::ip::udp::endpoint>(s); }

}  // namespace vexa::net
